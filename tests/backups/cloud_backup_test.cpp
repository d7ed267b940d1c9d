// The encrypted upload: the streamed token, every outcome against a fake
// central server, and a round trip through the development central server.
#include "backups/cloud_backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backups/backup_fixture.h"
#include "backups/cloud_backup_crypto.h"
#include "central_dev/central_dev_server.h"
#include "shell/fernet.h"
#include "shell/key_derivation.h"
#include "support/fake_central.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

TEST(StreamedTokenTest, EqualsThePublishedVectorAndTheOneShotToken) {
  testing::TempDir dir;
  // The Fernet format's own generation vector (1985-10-26T01:20:00-07:00).
  testing::write_file(dir / "hola.db", "hello");
  const std::string iv("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
  const auto v = cifrar_archivo_en(dir / "hola.db", kKey, 499162800, iv);
  EXPECT_EQ(testing::read_file(v.path),
            "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR6"
            "4jVmpU4IwqDA==");

  // Sizes around the 64 KiB chunks and the Base64 groups of three.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                           std::size_t{65537}, std::size_t{3 * 65536 + 2}}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + 3);
    testing::write_file(dir / "b.db", content);
    const auto streamed = cifrar_archivo_en(dir / "b.db", kKey, 1700000000, iv);
    const std::string token = testing::read_file(streamed.path);
    EXPECT_EQ(token, Fernet(kKey).encrypt_at(content, 1700000000, iv)) << size;
    EXPECT_EQ(streamed.sha256_hex, sha256_hex(token)) << size;
    EXPECT_EQ(Fernet(kKey).decrypt(token), content) << size;
  }
}

class CloudBackupTest : public testing::BackupFixture {
 protected:
  void SetUp() override {
    fs::create_directories(backup_dir());
    backup_ = backup_dir() / "tenant_7_backup_2021-05-01_10-00-00.db";
    testing::write_file(backup_, "contenido del backup");
    config().CENTRAL_SERVER_URL = central_.base_url();
  }
  void TearDown() override {
    http_.reset();
    BackupFixture::TearDown();
  }
  CloudBackup cloud() {
    return CloudBackup(settings(), registry(), *http_, config().CENTRAL_SERVER_URL);
  }
  void credentials() {
    settings().set("cloud_backup_enabled", true);
    registry().guardar_backup_token("7", "token-de-subida", "sal", std::string(kKey));
  }
  bool enc_left() const { return fs::exists(fs::path(backup_.string() + ".enc")); }

  testing::FakeCentral central_;
  std::unique_ptr<HttpClient> http_ = std::make_unique<HttpClient>();
  fs::path backup_;
};

TEST_F(CloudBackupTest, SwitchedOffOrWithoutCredentialsNothingIsSent) {
  auto r = cloud().subir_backup("7", backup_);
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.message.has_value());

  settings().set("cloud_backup_enabled", true);
  r = cloud().subir_backup("7", backup_);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, std::string(kSinCredencialesNube));
  EXPECT_EQ(central_.count(), 0u);
  EXPECT_FALSE(enc_left());
}

TEST_F(CloudBackupTest, EveryReplyOfTheServer) {
  credentials();
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    bool success;
    std::optional<std::string> message;
  };
  const std::string path = "/api/backups/7/upload";
  for (const Case& c : std::vector<Case>{
           {200, R"({"success": true})", "application/json", true, std::nullopt},
           {401, R"({"success": false, "message": "Token revocado"})", "application/json", false,
            "Error del servidor de backups: Token revocado"},
           {502, "<html><body>Bad gateway</body></html>", "text/html", false,
            "Error del servidor de backups: HTTP 502"},
           {200, R"({"success": false})", "application/json", false,
            "Error del servidor de backups: HTTP 200"},
           {200, R"({"success": false, "message": "Cuota llena"})", "application/json", false,
            "Error del servidor de backups: Cuota llena"},
           {200, "ok", "text/plain", false, "Error del servidor de backups: HTTP 200"},
       }) {
    central_.reply("POST", path, c.status, c.body, c.content_type);
    const auto r = cloud().subir_backup("7", backup_);
    EXPECT_EQ(r.success, c.success) << c.body;
    EXPECT_EQ(r.message, c.message) << c.body;
    EXPECT_FALSE(enc_left()) << c.body;
  }

  const auto sent = central_.received().back();
  EXPECT_EQ(sent.authorization, "Bearer token-de-subida");
  // file|<name>|<type>|<bytes>, then meta with its keys in order.
  EXPECT_THAT(sent.body, HasSubstr("file|tenant_7_backup_2021-05-01_10-00-00.db.enc|"
                                   "application/octet-stream|gAAAAA"));
  EXPECT_THAT(sent.body,
              ::testing::MatchesRegex("(.|\n)*meta\\|\\|[^|]*\\|\\{\"sha256\":\"[0-9a-f]{64}\","
                                      "\"crypto_version\":1,\"origen\":\"desktop\"\\}\n"));
  const std::string token = sent.body.substr(sent.body.find("gAAAAA"));
  EXPECT_EQ(Fernet(kKey).decrypt(token.substr(0, token.find('\n'))), "contenido del backup");
}

TEST_F(CloudBackupTest, NoServerListeningIsAConnectionFailure) {
  credentials();
  const auto r =
      CloudBackup(settings(), registry(), *http_, "http://127.0.0.1:1").subir_backup("7", backup_);
  EXPECT_FALSE(r.success);
  EXPECT_THAT(r.message.value_or(""),
              HasSubstr("No se pudo conectar con el servidor de backups: "));
  EXPECT_FALSE(enc_left());
}

TEST_F(CloudBackupTest, AnUnreadableBackupIsAnEncryptionError) {
  credentials();
  const auto r = cloud().subir_backup("7", backup_dir() / "no-existe.db");
  EXPECT_FALSE(r.success);
  EXPECT_THAT(r.message.value_or(""), HasSubstr("Error al cifrar/subir el backup: "));
  EXPECT_EQ(central_.count(), 0u);
}

TEST_F(CloudBackupTest, TheSweepRecordsTheOutcomeAndWarnsOnFailure) {
  testing::make_database(data_dir() / "data" / "tenant_7.db", "siete");
  credentials();
  central_.reply_json("POST", "/api/backups/7/upload", 401, {{"message", "Token revocado"}});
  BackupSweepResult r = service().ejecutar_backup_automatico();
  EXPECT_EQ(r.cantidad, 1);
  EXPECT_EQ(r.warnings, std::vector<std::string>{"Error del servidor de backups: Token revocado"});
  EXPECT_EQ(settings().get("cloud_backup_last_status"), "error");
  EXPECT_EQ(settings().get("cloud_backup_last_error"),
            "Error del servidor de backups: Token revocado");
  EXPECT_THAT(settings().get("cloud_backup_last_at").get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}"));

  central_.reply_json("POST", "/api/backups/7/upload", 200, {{"success", true}});
  r = service().ejecutar_backup_automatico();
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(settings().get("cloud_backup_last_status"), "ok");
  EXPECT_EQ(settings().get("cloud_backup_last_error"), "");

  // Switched off: the recorded outcome stays as it was.
  settings().set("cloud_backup_enabled", false);
  settings().set("cloud_backup_last_at", "antes");
  EXPECT_TRUE(service().ejecutar_backup_automatico().warnings.empty());
  EXPECT_EQ(settings().get("cloud_backup_last_at"), "antes");
}

TEST_F(CloudBackupTest, TheDevelopmentCentralServerKeepsWhatDecryptsToTheBackup) {
  testing::TempDir central_dir;
  central_dev::ServerOptions options;
  options.data_dir = central_dir.path();
  options.bcrypt_cost = 4;
  central_dev::CentralDevServer central(options);
  (void)central.store().seed_demo({"clave-demo", std::nullopt, std::nullopt});
  const int port = central.start("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  const std::string clinic(central_dev::kDemoClinicId);
  const std::string token = central.store().ensure_backup_token(clinic);
  const std::string salt = central.store().find_clinic(clinic)->kdf_salt;
  // What sign-in caches: the token and the key derived from the password.
  const std::string key = derivar_clave("clave-demo", salt);
  registry().guardar_backup_token(clinic, token, salt, key);
  settings().set("cloud_backup_enabled", true);

  const fs::path backup = backup_dir() / ("clinica_" + clinic + "_backup_2021-05-01_10-00-00.sql");
  std::string content = "-- dump\n";
  for (int i = 0; i < 20000; ++i) content += "INSERT INTO t VALUES (" + std::to_string(i) + ");\n";
  testing::write_file(backup, content);

  HttpClient http;  // after the server: its connections close first
  const auto r =
      CloudBackup(settings(), registry(), http, "http://127.0.0.1:" + std::to_string(port))
          .subir_backup(clinic, backup);
  ASSERT_TRUE(r.success) << r.message.value_or("");
  EXPECT_EQ(central.store().count_backups(clinic), 1);
  std::vector<fs::path> kept;
  for (const auto& e : fs::recursive_directory_iterator(central_dir.path() / "backups")) {
    if (e.is_regular_file()) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_THAT(kept[0].filename().string(), HasSubstr(backup.filename().string() + ".enc"));
  EXPECT_EQ(Fernet(key).decrypt(testing::read_file(kept[0])), content);
}

}  // namespace
}  // namespace orvalis
