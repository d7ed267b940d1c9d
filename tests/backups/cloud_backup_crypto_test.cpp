#include "backups/cloud_backup_crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "shell/fernet.h"
#include "support/temp_dir.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Salt of the bytes 0..15; the key computed independently (Python's
// hashlib.pbkdf2_hmac("sha256", "contraseña".encode(), salt, 480000, 32)).
constexpr const char* kSalt = "AAECAwQFBgcICQoLDA0ODw==";
constexpr const char* kKeyOfContrasena = "EmCVL66zqsdIb12LKwLNMEMCgJoSE-48BJLfUbbNFx8=";

TEST(CifrarArchivoTest, WritesOneTokenBesideTheFileAndItsDigest) {
  TempDir dir;
  const fs::path dump = dir / "clinica_1_20260101_120000.sql";
  const std::string content = std::string("-- dump\n\0\xff binario ñ", 21) + std::string(5000, 'x');
  write_file(dump, content);

  const auto [path, digest] = cifrar_archivo(dump, kKeyOfContrasena);
  EXPECT_EQ(path, dir / "clinica_1_20260101_120000.sql.enc");
  const std::string token = read_file(path);
  EXPECT_EQ(digest, sha256_hex(token));
  EXPECT_THAT(digest, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(token.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(Fernet(kKeyOfContrasena).decrypt(token), content);
  EXPECT_EQ(read_file(dump), content);  // the input is left alone
}

TEST(CifrarArchivoTest, TwiceGivesTwoFilesThatBothDecrypt) {
  TempDir dir;
  write_file(dir / "a.db", "datos");
  const auto first = cifrar_archivo(dir / "a.db", kKeyOfContrasena);
  const std::string first_token = read_file(first.path);
  const auto second = cifrar_archivo(dir / "a.db", kKeyOfContrasena);  // replaces a.db.enc
  EXPECT_NE(first.sha256_hex, second.sha256_hex);
  EXPECT_EQ(Fernet(kKeyOfContrasena).decrypt(first_token), "datos");
  EXPECT_EQ(Fernet(kKeyOfContrasena).decrypt(read_file(second.path)), "datos");
}

TEST(CifrarArchivoTest, EmptyFileIsEncryptedToo) {
  TempDir dir;
  write_file(dir / "vacio.db", "");
  const auto out = cifrar_archivo(dir / "vacio.db", kKeyOfContrasena);
  EXPECT_EQ(Fernet(kKeyOfContrasena).decrypt(read_file(out.path)), "");
}

TEST(CifrarArchivoTest, FailuresAreClearErrors) {
  TempDir dir;
  write_file(dir / "a.db", "datos");
  EXPECT_THAT([&] { cifrar_archivo(dir / "a.db", "corta"); },
              ::testing::ThrowsMessage<BackupCryptoError>(::testing::HasSubstr("clave")));
  EXPECT_THAT([&] { cifrar_archivo(dir / "missing.db", kKeyOfContrasena); },
              ::testing::ThrowsMessage<BackupCryptoError>(
                  ::testing::HasSubstr((dir / "missing.db").string())));
  fs::create_directories(dir / "b.db.enc");  // a folder where the output should go
  write_file(dir / "b.db", "datos");
  EXPECT_THAT([&] { cifrar_archivo(dir / "b.db", kKeyOfContrasena); },
              ::testing::ThrowsMessage<BackupCryptoError>(
                  ::testing::HasSubstr((dir / "b.db.enc").string())));
  EXPECT_FALSE(fs::exists(dir / "a.db.enc"));
}

}  // namespace
}  // namespace orvalis
