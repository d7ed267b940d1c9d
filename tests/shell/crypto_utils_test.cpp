/*
 * Checks how SecretSealer seals short secrets with Fernet and opens them again. The key comes from
 * the constructor's first argument or, when that is blank, from .fernet_key in the given folder,
 * which is made the first time a key is needed. Opening is lenient about values and strict about
 * keys: a value that does not open comes back as stored, while a malformed key throws
 * FernetKeyError. Several tests build a second sealer on the same folder to stand for a later run.
 */
#include "shell/crypto_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "test_support.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The tests compare the whole captured output with this text, so a second warning would fail them
// as surely as a missing one.
std::string warning_for(const fs::path& key_path) {
  return "ADVERTENCIA: FERNET_KEY no configurada en .env. Se generó una clave nueva y se guardó "
         "en " +
         key_path.string() + ". Configurá FERNET_KEY explícitamente en el .env de producción.\n";
}

TEST(SecretSealerTest, NullAndEmptyGiveNull) {
  TempDir dir;
  SecretSealer s("", dir.path());
  EXPECT_EQ(s.encrypt_secret(std::nullopt), std::nullopt);
  EXPECT_EQ(s.encrypt_secret(""), std::nullopt);
  EXPECT_EQ(s.decrypt_secret(std::nullopt), std::nullopt);
  EXPECT_EQ(s.decrypt_secret(""), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / ".fernet_key"));  // nothing sealed, no key needed yet
}

TEST(SecretSealerTest, SealsAndOpensWithAFreshKeyFile) {
  TempDir dir;
  SecretSealer s("", dir.path());
  ::testing::internal::CaptureStdout();
  const auto a = s.encrypt_secret("contraseña ñandú");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), warning_for(dir / ".fernet_key"));
  const auto b = s.encrypt_secret("contraseña ñandú");
  ASSERT_TRUE(a && b);
  // A Fernet token carries a random initialisation vector, so sealing the same text twice gives
  // different tokens. Sealed values therefore cannot be compared to see whether the secrets are
  // equal.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(s.decrypt_secret(*a), "contraseña ñandú");
  EXPECT_EQ(s.decrypt_secret(*b), "contraseña ñandú");

  const std::string key = read_file(dir / ".fernet_key");
  // A Fernet key is 32 bytes, which base64 writes as 44 characters with padding.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_NO_THROW(Fernet{key});
  EXPECT_EQ(file_mode(dir / ".fernet_key"), 0600u);

  // A later run reuses the file, silently.
  SecretSealer later("", dir.path());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(later.decrypt_secret(*a), "contraseña ñandú");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// Three values that do not open: plain text, a token made under another key, and a token changed
// in one character. Each comes back untouched, so a caller cannot take a returned value as proof
// that it was sealed.
TEST(SecretSealerTest, PlainAndForeignValuesPassThrough) {
  TempDir dir;
  SecretSealer s(Fernet::generate_key(), dir.path());
  EXPECT_EQ(s.decrypt_secret("raspberry"), "raspberry");
  const std::string foreign = Fernet(Fernet::generate_key()).encrypt("x");
  EXPECT_EQ(s.decrypt_secret(foreign), foreign);
  std::string altered = *s.encrypt_secret("secreto");
  // Picks a letter different from the one in place, so the token really changes whatever was
  // there.
  altered[20] = altered[20] == 'x' ? 'y' : 'x';
  EXPECT_EQ(s.decrypt_secret(altered), altered);
}

// The token is genuine and its key is right, but the content is not UTF-8 text. The caller gets
// the token back, not the raw bytes.
TEST(SecretSealerTest, NonUtf8ContentPassesThroughAsStored) {
  TempDir dir;
  const std::string key = Fernet::generate_key();
  SecretSealer s(key, dir.path());
  const std::string token = Fernet(key).encrypt("\xff\xfe");
  EXPECT_EQ(s.decrypt_secret(token), token);
}

TEST(SecretSealerTest, FernetKeyFromEnvironmentWritesNoFile) {
  TempDir dir;
  const std::string key = Fernet::generate_key();
  SecretSealer s("  " + key + "\n", dir.path());
  const auto token = s.encrypt_secret("x");
  // Opened with the untrimmed original's key, which shows that the spaces and the line break
  // around it were dropped.
  EXPECT_EQ(Fernet(key).decrypt(*token), "x");
  EXPECT_FALSE(fs::exists(dir / ".fernet_key"));
}

TEST(SecretSealerTest, MalformedKeysNameTheirSource) {
  TempDir dir;
  // Building the sealer with a bad key does not throw; the error comes with the first value to
  // seal or open.
  SecretSealer from_env("not-a-key", dir.path());
  try {
    from_env.encrypt_secret("x");
    ADD_FAILURE();
  } catch (const FernetKeyError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("FERNET_KEY"));
  }
  // Opening cannot work without a key either: it fails the same way.
  EXPECT_THROW(from_env.decrypt_secret("x"), FernetKeyError);

  // Not blank, so it is kept and reported. Replacing it would lose whatever could still be
  // recovered of a key that sealed existing values.
  write_file(dir / ".fernet_key", "dañada");
  SecretSealer from_file("", dir.path());
  try {
    from_file.encrypt_secret("x");
    ADD_FAILURE();
  } catch (const FernetKeyError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr((dir / ".fernet_key").string()));
  }
  EXPECT_EQ(read_file(dir / ".fernet_key"), "dañada");  // never overwritten
}

TEST(SecretSealerTest, BlankKeyFileIsReplaced) {
  TempDir dir;
  write_file(dir / ".fernet_key", "  \n ");
  SecretSealer s("", dir.path());
  ::testing::internal::CaptureStdout();
  const auto token = s.encrypt_secret("x");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), warning_for(dir / ".fernet_key"));
  EXPECT_EQ(Fernet(read_file(dir / ".fernet_key")).decrypt(*token), "x");
}

TEST(SecretSealerTest, UnwritableKeyFileLastsOneRun) {
  TempDir dir;
  // The folder is not there, so the key cannot be saved. This sealer keeps it in memory and can
  // still open its own tokens.
  SecretSealer s("", dir / "missing-folder");
  ::testing::internal::CaptureStdout();
  const auto token = s.encrypt_secret("x");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(s.decrypt_secret(*token), "x");
  SecretSealer next_run("", dir / "missing-folder");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(next_run.decrypt_secret(*token), *token);  // sealed under a lost key
  ::testing::internal::GetCapturedStdout();
}

// Sixteen threads make the first call on one sealer, so they compete to create the key. If two
// keys were made, some tokens would not open with the one on disk. The rounds repeat the race with
// a new folder each time.
TEST(SecretSealerTest, RacingFirstCallsMakeOneKey) {
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    SecretSealer s("", dir.path());
    constexpr int kThreads = 16;
    // Sized before the threads start, so each thread writes its own element without a lock and
    // nothing is reallocated.
    std::vector<std::string> tokens(kThreads);
    std::vector<std::thread> threads;
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { tokens[i] = *s.encrypt_secret("v" + std::to_string(i)); });
    }
    for (auto& t : threads) t.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, warning_for(dir / ".fernet_key"));  // exactly one key made

    // Every token opens with the one key on disk, in a later run too.
    const Fernet on_disk(read_file(dir / ".fernet_key"));
    SecretSealer later("", dir.path());
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(on_disk.decrypt(tokens[i]), "v" + std::to_string(i));
      EXPECT_EQ(later.decrypt_secret(tokens[i]), "v" + std::to_string(i));
    }
    // The key file must be the only entry left, with no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace orvalis
