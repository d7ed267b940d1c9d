// The PostgreSQL sweep and restore against the test server, with the real
// pg_dump and psql.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backups/backup_fixture.h"
#include "backups/backup_service.h"
#include "support/pg_test_db.h"

#include <regex>

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class BackupPostgresTest : public testing::BackupFixture {
 protected:
  void SetUp() override {
    ORVALIS_REQUIRE_PG();
    installation_ = std::make_unique<testing::PgTestDatabase>();
    clinic_ = std::make_unique<testing::PgTestDatabase>();
    for (auto* db : {installation_.get(), clinic_.get()}) {
      testing::pg_admin_query(db->dsn(),
                              "CREATE TABLE pacientes (id serial PRIMARY KEY, nombre text)");
    }
    testing::pg_admin_query(installation_->dsn(), "INSERT INTO pacientes (nombre) VALUES ('inst')");
    testing::pg_admin_query(clinic_->dsn(),
                            "INSERT INTO pacientes (nombre) VALUES ('uno'), ('dos')");
    config().DATABASE_BACKEND = "postgresql";
    config().POSTGRES_DSN = installation_->uri();
    registry().actualizar_dsn_clinica("5", clinic_->uri());
  }

  static std::string names(const testing::PgTestDatabase& db) {
    return testing::pg_admin_query(db.dsn(),
                                   "SELECT coalesce(string_agg(nombre, ',' ORDER BY id), '') "
                                   "FROM pacientes");
  }
  std::string find(const std::string& prefix) {
    for (const auto& n : backup_names()) {
      if (n.starts_with(prefix)) return n;
    }
    return "";
  }

  std::unique_ptr<testing::PgTestDatabase> installation_;
  std::unique_ptr<testing::PgTestDatabase> clinic_;
};

TEST_F(BackupPostgresTest, SweepDumpsEveryDatabaseAndTheDrillChecksTheDumps) {
  const BackupSweepResult r = service().ejecutar_backup_automatico();
  EXPECT_EQ(r.cantidad, 2);
  EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
  EXPECT_THAT(find("postgres_backup_"), MatchesRegex("postgres_backup_[0-9_-]{19}\\.sql"));
  EXPECT_THAT(find("clinica_5_backup_"), MatchesRegex("clinica_5_backup_[0-9_-]{19}\\.sql"));
  for (const auto& b : service().listar_backups()) {
    EXPECT_EQ(b.label, "Backup (Postgres)");
    ASSERT_TRUE(b.simulacro.has_value());
    EXPECT_TRUE(b.simulacro->ok) << b.simulacro->detalle;
  }
}

TEST_F(BackupPostgresTest, AClinicDumpRestoresIntoThatClinicAfterASafetyDump) {
  ASSERT_EQ(service().ejecutar_backup_automatico().cantidad, 2);
  const std::string dump = find("clinica_5_backup_");
  testing::pg_admin_query(clinic_->dsn(), "INSERT INTO pacientes (nombre) VALUES ('nuevo')");
  testing::pg_admin_query(installation_->dsn(), "INSERT INTO pacientes (nombre) VALUES ('otro')");

  const RestoreResult r = service().restaurar_backup(dump);
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.message, "Backup PostgreSQL restaurado exitosamente");
  EXPECT_EQ(names(*clinic_), "uno,dos");
  EXPECT_EQ(names(*installation_), "inst,otro");  // never touched
  const std::string safety = find("pre_restore_clinica_5_");
  ASSERT_FALSE(safety.empty());
  EXPECT_THAT(testing::read_file(backup_dir() / safety), HasSubstr("nuevo"));
}

TEST_F(BackupPostgresTest, AScriptThatFailsHalfWayLeavesTheDatabaseAsItWas) {
  fs::create_directories(backup_dir());
  testing::write_file(backup_dir() / "clinica_5_backup_2021-05-01_10-00-00.sql",
                      "DROP TABLE IF EXISTS pacientes;\nSELECT 1/0;\n");
  const RestoreResult r = service().restaurar_backup("clinica_5_backup_2021-05-01_10-00-00.sql");
  EXPECT_FALSE(r.success);
  EXPECT_THAT(r.message, HasSubstr("Error al restaurar backup PostgreSQL: "));
  EXPECT_THAT(r.message, HasSubstr("division by zero"));
  EXPECT_EQ(names(*clinic_), "uno,dos");
}

TEST_F(BackupPostgresTest, AnUnknownClinicOrNoInstallationDatabaseIsRefused) {
  fs::create_directories(backup_dir());
  testing::write_file(backup_dir() / "clinica_9_backup_2021-05-01_10-00-00.sql", "SELECT 1;\n");
  EXPECT_THAT(service().restaurar_backup("clinica_9_backup_2021-05-01_10-00-00.sql").message,
              HasSubstr("clínica 9"));
  EXPECT_EQ(names(*clinic_), "uno,dos");
}

TEST(BackupPostgresConfigTest, InstallationDumpWithoutPostgresDsnIsRefused) {
  testing::TempDir dir;
  Config config = testing::backup_test_config(dir.path());
  std::ostringstream log;
  Logger logger(log);
  SecretSealer sealer(config.FERNET_KEY, config.DATA_DIR);
  SettingsStore settings(config.DATA_DIR);
  TenantRegistry registry(config, sealer);
  HttpClient http;
  CloudBackup cloud(settings, registry, http, config.CENTRAL_SERVER_URL);
  ProcessSweepGate gate;
  BackupService service(config, settings, registry, cloud, gate, logger);
  testing::write_file(config.BACKUP_DIR / "postgres_backup_2021-05-01_10-00-00.sql", "SELECT 1;\n");
  const RestoreResult r = service.restaurar_backup("postgres_backup_2021-05-01_10-00-00.sql");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "POSTGRES_DSN no está configurado");
}

// BACKUP_PG_HOST/PORT send pg_dump and psql past a pooler to PostgreSQL
// itself: the tools connect there whatever host and port the DSN names.
TEST_F(BackupPostgresTest, TheToolsConnectWhereBackupPgHostAndPortSay) {
  std::smatch m;
  const std::string uri = installation_->uri();
  ASSERT_TRUE(std::regex_search(uri, m, std::regex("@([^:/]+):([0-9]+)/")));
  const std::string host = m[1], port = m[2];
  // The DSN names a port where nothing listens (say, a pooler that is down).
  config().POSTGRES_DSN = std::regex_replace(uri, std::regex(":" + port + "/"), ":9/");
  config().BACKUP_PG_HOST = host;
  config().BACKUP_PG_PORT = port;
  const BackupSweepResult made = service().ejecutar_backup_automatico();
  EXPECT_EQ(made.cantidad, 2);
  EXPECT_TRUE(made.warnings.empty()) << made.warnings.front();

  // And the other way round: they do not fall back on the DSN's own.
  config().BACKUP_PG_PORT = "9";
  const std::string name = find("clinica_5_backup_");
  ASSERT_FALSE(name.empty());
  const RestoreResult r = service().restaurar_backup(name);
  EXPECT_FALSE(r.success);
  EXPECT_THAT(r.message, HasSubstr("no se pudo hacer la copia previa"));
  EXPECT_EQ(names(*clinic_), "uno,dos");
}

}  // namespace
}  // namespace orvalis
