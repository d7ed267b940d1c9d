// The SQLite sweep, retention, the secondary copy, the listing and the
// restore, on real files.
#include "backups/backup_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backups/backup_fixture.h"
#include "backups/backup_names.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

class BackupServiceTest : public testing::BackupFixture {
 protected:
  fs::path main_db() const { return data_dir() / "historia_clinica.db"; }
  fs::path tenant_db(const std::string& id) const {
    return data_dir() / "data" / ("tenant_" + id + ".db");
  }
  std::string tags(const fs::path& db) {
    return testing::sqlite_value(db, "SELECT group_concat(nombre) FROM historia_clinica");
  }
  // A backup file as an earlier sweep would have left it.
  fs::path old_backup(const std::string& name, const std::string& tag) {
    fs::create_directories(backup_dir());
    const fs::path p = backup_dir() / name;
    testing::make_database(p, tag, 1);
    testing::sqlite_exec(p, "PRAGMA journal_mode=DELETE;");
    return p;
  }
};

TEST_F(BackupServiceTest, SweepWithNoDatabaseMakesNothing) {
  const BackupSweepResult r = service().ejecutar_backup_automatico();
  EXPECT_EQ(r.cantidad, 0);
  EXPECT_THAT(r.warnings, IsEmpty());
}

TEST_F(BackupServiceTest, SweepCopiesTheMainAndEveryClinicFileWithTheirTimesAndModes) {
  testing::make_database(main_db(), "principal");
  testing::make_database(tenant_db("7"), "siete");
  fs::permissions(main_db(), fs::perms::owner_read | fs::perms::owner_write);
  const auto main_mtime = fs::last_write_time(main_db());

  const BackupSweepResult r = service().ejecutar_backup_automatico();
  EXPECT_EQ(r.cantidad, 2);
  EXPECT_THAT(r.warnings, IsEmpty());

  const auto names = backup_names();
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);  // + simulacros.json
  EXPECT_THAT(names[0], MatchesRegex("historia_clinica_backup_[0-9-]{10}_[0-9-]{8}\\.db"));
  EXPECT_EQ(names[1], "simulacros.json");
  EXPECT_THAT(names[2], MatchesRegex("tenant_7_backup_[0-9-]{10}_[0-9-]{8}\\.db"));
  const fs::path main_copy = backup_dir() / names[0];
  EXPECT_EQ(tags(main_copy), "principal,principal,principal");
  EXPECT_EQ(tags(backup_dir() / names[2]), "siete,siete,siete");
  EXPECT_EQ(fs::last_write_time(main_copy), main_mtime);
  EXPECT_EQ(fs::status(main_copy).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Both were checked by the drill, and the listing says so.
  const auto listed = service().listar_backups();
  ASSERT_EQ(listed.size(), 2u);
  for (const BackupRecord& b : listed) {
    EXPECT_EQ(b.label, "Backup de la base de datos");
    ASSERT_TRUE(b.simulacro.has_value()) << b.filename;
    EXPECT_TRUE(b.simulacro->ok) << b.simulacro->detalle;
  }
}

TEST_F(BackupServiceTest, RetentionDeletesTheOldestStampWhateverItsPrefix) {
  // 20 earlier backups, then a sweep adds one: the oldest goes, the new stays.
  old_backup("postgres_backup_2020-01-01_00-00-00.sql", "x");
  for (int i = 1; i < 20; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "historia_clinica_backup_2021-01-%02d_00-00-00.db", i);
    old_backup(name, "x");
  }
  testing::write_file(backup_dir() / "historia_clinica_backup_2019-01-01_00-00-00.db.enc", "x");
  testing::write_file(backup_dir() / "notas.txt", "x");
  testing::make_database(main_db(), "principal");

  EXPECT_EQ(service().ejecutar_backup_automatico().cantidad, 1);
  const auto names = backup_names();
  EXPECT_FALSE(fs::exists(backup_dir() / "postgres_backup_2020-01-01_00-00-00.sql"));
  EXPECT_TRUE(fs::exists(backup_dir() / "historia_clinica_backup_2021-01-01_00-00-00.db"));
  EXPECT_TRUE(fs::exists(backup_dir() / "historia_clinica_backup_2019-01-01_00-00-00.db.enc"));
  EXPECT_TRUE(fs::exists(backup_dir() / "notas.txt"));
  const auto listed = service().listar_backups();
  EXPECT_EQ(listed.size(), 20u);
  for (const auto& b : listed) EXPECT_THAT(b.filename, ::testing::Not(HasSubstr(".enc")));
  EXPECT_EQ(listed.front().filename.substr(0, 24), "historia_clinica_backup_");
  EXPECT_NE(listed.front().filename.substr(24, 4), "2021");  // the new one, newest first
}

TEST_F(BackupServiceTest, MissingSecondaryFolderWarnsOncePerBackupAndKeepsTheLocalOnes) {
  testing::make_database(main_db(), "principal");
  testing::make_database(tenant_db("7"), "siete");
  const std::string destino = (data_dir() / "disco-desconectado").string();
  settings().set("backup_secondary_dir", destino);

  const BackupSweepResult r = service().ejecutar_backup_automatico();
  EXPECT_EQ(r.cantidad, 2);
  EXPECT_THAT(r.warnings, ElementsAre("Destino secundario no disponible: " + destino,
                                      "Destino secundario no disponible: " + destino));
  EXPECT_EQ(service().listar_backups().size(), 2u);
}

TEST_F(BackupServiceTest, SecondaryCopyKeepsNameAndTime) {
  testing::make_database(main_db(), "principal");
  const fs::path destino = data_dir() / "disco";
  fs::create_directories(destino);
  settings().set("backup_secondary_dir", destino.string());

  EXPECT_THAT(service().ejecutar_backup_automatico().warnings, IsEmpty());
  const auto listed = service().listar_backups();
  ASSERT_EQ(listed.size(), 1u);
  const fs::path copy = destino / listed[0].filename;
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_EQ(testing::read_file(copy), testing::read_file(listed[0].path));
  EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(listed[0].path));
}

TEST_F(BackupServiceTest, TwoSweepsInOneSecondNeverShareAFile) {
  testing::make_database(main_db(), "principal");
  EXPECT_EQ(service().ejecutar_backup_automatico().cantidad, 1);
  EXPECT_EQ(service().ejecutar_backup_automatico().cantidad, 1);
  EXPECT_EQ(service().listar_backups().size(), 2u);
}

TEST_F(BackupServiceTest, RestoringAMainBackupKeepsTheReplacedDatabaseAsPreRestore) {
  testing::make_database(main_db(), "actual", 2);
  const std::string replaced = testing::read_file(main_db());
  const fs::path backup = old_backup("historia_clinica_backup_2021-05-01_10-00-00.db", "viejo");

  const RestoreResult r = service().restaurar_backup(backup.filename().string());
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.message, "Backup restaurado exitosamente");
  EXPECT_EQ(tags(main_db()), "viejo");
  EXPECT_EQ(testing::sqlite_value(main_db(), "PRAGMA integrity_check"), "ok");

  std::vector<std::string> pre;
  for (const auto& n : backup_names()) {
    if (n.starts_with("pre_restore_")) pre.push_back(n);
  }
  ASSERT_EQ(pre.size(), 1u);
  EXPECT_THAT(pre[0], MatchesRegex("pre_restore_[0-9-]{10}_[0-9-]{8}\\.db"));
  EXPECT_EQ(testing::read_file(backup_dir() / pre[0]), replaced);
  // The safety copy is a backup like the others: it restores the main file.
  EXPECT_TRUE(service().restaurar_backup(pre[0]).success);
  EXPECT_EQ(tags(main_db()), "actual,actual");
}

TEST_F(BackupServiceTest, AClinicBackupRestoresIntoThatClinicOnly) {
  testing::make_database(main_db(), "principal", 1);
  testing::make_database(tenant_db("7"), "siete", 1);
  testing::make_database(tenant_db("8"), "ocho", 1);
  const fs::path backup = old_backup("tenant_7_backup_2021-05-01_10-00-00.db", "siete-viejo");

  const RestoreResult r = service().restaurar_backup(backup.filename().string());
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(tags(tenant_db("7")), "siete-viejo");
  EXPECT_EQ(tags(main_db()), "principal");
  EXPECT_EQ(tags(tenant_db("8")), "ocho");
  bool safety = false;
  for (const auto& n : backup_names()) {
    if (n.starts_with("pre_restore_tenant_7_")) safety = tags(backup_dir() / n) == "siete";
  }
  EXPECT_TRUE(safety);
  EXPECT_THAT(service().destino_de_restauracion(backup.filename().string()),
              HasSubstr("clínica 7"));
}

TEST_F(BackupServiceTest, ARestoredDatabaseIsBroughtToTheCurrentSchema) {
  testing::make_database(tenant_db("7"), "siete", 1);
  fs::create_directories(backup_dir());
  const fs::path backup = backup_dir() / "tenant_7_backup_2021-05-01_10-00-00.db";
  testing::sqlite_exec(backup, "CREATE TABLE notas (x TEXT); PRAGMA journal_mode=DELETE;");

  ASSERT_TRUE(service().restaurar_backup(backup.filename().string()).success);
  EXPECT_EQ(testing::sqlite_value(tenant_db("7"),
                                  "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                                  "name IN ('historia_clinica', 'turnos', 'auditoria_descargas', "
                                  "'notas')"),
            "4");
}

TEST_F(BackupServiceTest, NamesOutsideTheBackupFolderAreNotFoundAndTouchNothing) {
  testing::make_database(main_db(), "actual", 1);
  // Real databases where a careless join would find them.
  testing::make_database(data_dir() / "x.db", "fuera", 1);
  testing::make_database(backup_dir() / "a" / "b.db", "sub", 1);
  testing::write_file(backup_dir() / "simulacros.json", "{}");
  const auto before = backup_names();

  for (const std::string& name : std::vector<std::string>{
           "../x.db", (data_dir() / "x.db").string(), "/etc/passwd", "a/b.db",
           std::string("x\0.db", 5), "", ".", "..", "simulacros.json", "no-existe.db", "a"}) {
    const RestoreResult r = service().restaurar_backup(name);
    EXPECT_FALSE(r.success) << name;
    EXPECT_EQ(r.message, "Backup no encontrado") << name;
  }
  EXPECT_EQ(tags(main_db()), "actual");
  EXPECT_EQ(backup_names(), before);
}

TEST_F(BackupServiceTest, ADamagedBackupNeverReplacesTheDatabase) {
  testing::make_database(main_db(), "actual", 1);
  fs::create_directories(backup_dir());
  testing::write_file(backup_dir() / "historia_clinica_backup_2021-05-01_10-00-00.db",
                      "esto no es una base de datos");

  const RestoreResult r =
      service().restaurar_backup("historia_clinica_backup_2021-05-01_10-00-00.db");
  EXPECT_FALSE(r.success);
  EXPECT_THAT(r.message, HasSubstr("Error al restaurar backup: "));
  EXPECT_EQ(tags(main_db()), "actual");
}

TEST_F(BackupServiceTest, RestoreOverAMissingFileLeavesNoOldJournalBeside) {
  const fs::path backup = old_backup("historia_clinica_backup_2021-05-01_10-00-00.db", "viejo");
  // What a deleted database left behind.
  testing::write_file(data_dir() / "historia_clinica.db-wal", std::string(4096, 'w'));
  testing::write_file(data_dir() / "historia_clinica.db-shm", std::string(4096, 's'));

  EXPECT_TRUE(service().restaurar_backup(backup.filename().string()).success);
  EXPECT_FALSE(fs::exists(data_dir() / "historia_clinica.db-wal"));
  EXPECT_FALSE(fs::exists(data_dir() / "historia_clinica.db-shm"));
  EXPECT_EQ(tags(main_db()), "viejo");
  EXPECT_EQ(testing::sqlite_value(main_db(), "PRAGMA integrity_check"), "ok");
}

TEST_F(BackupServiceTest, ListingShowsLabelsSizesAndNewestFirst) {
  old_backup("historia_clinica_backup_2021-05-01_10-00-00.db", "a");
  testing::write_file(backup_dir() / "clinica_3_backup_2021-05-02_10-00-00.SQL", "-- dump\n");
  fs::last_write_time(backup_dir() / "historia_clinica_backup_2021-05-01_10-00-00.db",
                      fs::file_time_type::clock::now() - std::chrono::hours(2));

  const auto listed = service().listar_backups();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].filename, "clinica_3_backup_2021-05-02_10-00-00.SQL");
  EXPECT_EQ(listed[0].label, "Backup (Postgres)");
  EXPECT_EQ(listed[0].size, 8u);
  EXPECT_EQ(listed[0].database, "clinica_3");
  EXPECT_FALSE(listed[0].simulacro.has_value());  // never checked: not shown as good
  EXPECT_EQ(listed[1].label, "Backup de la base de datos");
  EXPECT_THAT(listed[1].date,
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
}

TEST(BackupNamesTest, OriginsOfNames) {
  using Kind = BackupOrigin::Kind;
  struct Case {
    const char* name;
    Kind kind;
    const char* clinica_id;
    const char* database;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"historia_clinica_backup_2021-05-01_10-00-00.db", Kind::kMainSqlite, "",
            "historia_clinica"},
           {"pre_restore_2021-05-01_10-00-00.db", Kind::kMainSqlite, "", "historia_clinica"},
           {"tenant_7_backup_2021-05-01_10-00-00.db", Kind::kTenantSqlite, "7", "tenant_7"},
           {"tenant_a_backup_backup_2021-05-01_10-00-00.db", Kind::kTenantSqlite, "a_backup",
            "tenant_a_backup"},
           {"pre_restore_tenant_7_2021-05-01_10-00-00.db", Kind::kTenantSqlite, "7", "tenant_7"},
           {"postgres_backup_2021-05-01_10-00-00.sql", Kind::kInstallationPg, "", "postgres"},
           {"clinica_12_backup_2021-05-01_10-00-00.sql", Kind::kClinicPg, "12", "clinica_12"},
           {"pre_restore_clinica_12_2021-05-01_10-00-00.sql", Kind::kClinicPg, "12", "clinica_12"},
           // Names made elsewhere go where the backup's kind of file goes.
           {"copia.db", Kind::kMainSqlite, "", "historia_clinica"},
           {"copia.sql", Kind::kInstallationPg, "", "postgres"},
           {"clinica_12_backup_2021-05-01_10-00-00.db", Kind::kMainSqlite, "", "historia_clinica"},
       }) {
    const BackupOrigin o = origin_of(c.name);
    EXPECT_EQ(o.kind, c.kind) << c.name;
    EXPECT_EQ(o.clinica_id, c.clinica_id) << c.name;
    EXPECT_EQ(o.database, c.database) << c.name;
  }
}

}  // namespace
}  // namespace orvalis
