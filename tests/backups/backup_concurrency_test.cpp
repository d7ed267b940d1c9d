// Backups and restores while other threads write: copies hold every
// committed transaction, restores leave the old or the new database.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "backups/backup_fixture.h"
#include "backups/backup_service.h"
#include "clinical/patient_records.h"
#include "data/clinical_db.h"
#include "data/db_backend.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;

// Runs `sql` on `file` with the sqlite3 program, a process with locks and
// a library state of its own (a forked child would share this one's).
void write_from_another_process(const fs::path& file, const char* sql) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execlp("sqlite3", "sqlite3", "-bail", "-cmd", ".timeout 5000", file.c_str(), sql, nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sqlite3: " << status;
}

class BackupConcurrencyTest : public testing::BackupFixture {};

TEST_F(BackupConcurrencyTest, SweepWhileFourThreadsWriteConsultationsMissesNoCommittedOne) {
  ClinicalDb db(config());
  PatientRecords patients(db);
  db.init_db(DbTarget::none());

  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> committed_max{0};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        DbRecord datos{{"nombre", "Paciente " + std::to_string(t)},
                       {"usuario", "medico" + std::to_string(t)}};
        try {
          const auto id = patients.crear_consulta(DbTarget::none(), datos);
          if (id) {
            std::int64_t prev = committed_max.load();
            while (*id > prev && !committed_max.compare_exchange_weak(prev, *id)) {
            }
            ++written;
          }
        } catch (const DbBusyError&) {
          // A lock wait ran out: that write never committed.
        }
      }
    });
  }
  while (written.load() < 200) std::this_thread::yield();

  // Every id committed up to here must be in the copy.
  const std::int64_t before = committed_max.load();
  const BackupSweepResult r = service().ejecutar_backup_automatico();
  while (written.load() < 400) std::this_thread::yield();  // they went on meanwhile
  stop = true;
  for (auto& w : writers) w.join();

  ASSERT_EQ(r.cantidad, 1);
  EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
  const auto listed = service().listar_backups();
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE(listed[0].simulacro.has_value());
  EXPECT_TRUE(listed[0].simulacro->ok) << listed[0].simulacro->detalle;
  const fs::path copy = listed[0].path;
  EXPECT_EQ(testing::sqlite_value(copy, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(testing::sqlite_value(copy, "SELECT count(*) FROM historia_clinica WHERE id <= " +
                                            std::to_string(before)),
            testing::sqlite_value(
                config().DATABASE_PATH,
                "SELECT count(*) FROM historia_clinica WHERE id <= " + std::to_string(before)));
}

TEST_F(BackupConcurrencyTest, RestoreWhileAnotherThreadWritesLeavesTheOldOrTheRestoredDatabase) {
  const fs::path main = config().DATABASE_PATH;
  testing::make_database(main, "viejo", 300);
  const fs::path backup = backup_dir() / "historia_clinica_backup_2021-05-01_10-00-00.db";
  fs::create_directories(backup_dir());
  testing::make_database(backup, "restaurado", 500);
  testing::sqlite_exec(backup, "PRAGMA journal_mode=DELETE;");

  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    while (!stop.load()) {
      // Each write on its own connection, like every data operation.
      try {
        get_sqlite_connection(main, [](CompatConnection& conn) {
          conn.execute("INSERT INTO historia_clinica (nombre) VALUES ('escritor')");
        });
        ++writes;
      } catch (const DbError&) {
        // Busy past the wait: not committed.
      }
    }
  });
  while (writes.load() < 50) std::this_thread::yield();
  const RestoreResult r = service().restaurar_backup(backup.filename().string());
  const int at_restore = writes.load();
  while (writes.load() < at_restore + 50) std::this_thread::yield();
  stop = true;
  writer.join();

  ASSERT_TRUE(r.success) << r.message;
  EXPECT_EQ(testing::sqlite_value(main, "PRAGMA integrity_check"), "ok");
  // The restored rows, all of them, then only what was written after.
  EXPECT_EQ(
      testing::sqlite_value(main, "SELECT count(*) FROM historia_clinica WHERE nombre = 'viejo'"),
      "0");
  EXPECT_EQ(testing::sqlite_value(
                main, "SELECT count(*) FROM historia_clinica WHERE nombre = 'restaurado'"),
            "500");
  EXPECT_NE(testing::sqlite_value(
                main, "SELECT count(*) FROM historia_clinica WHERE nombre = 'escritor'"),
            "0");
  // The safety copy holds the old database whole, writer rows and all.
  for (const auto& b : service().listar_backups()) {
    if (!b.filename.starts_with("pre_restore_")) continue;
    EXPECT_EQ(testing::sqlite_value(b.path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(testing::sqlite_value(b.path,
                                    "SELECT count(*) FROM historia_clinica WHERE nombre = 'viejo'"),
              "300");
  }
}

// Another program writing the clinic file after a sweep (an administrator's
// sqlite3 session, orvalis-migrate): the sweep must leave this process's
// locks on the file as they were, or that program takes itself for the last
// user, folds and deletes the log under our open connections, and every
// later read here fails with "disk I/O error".
TEST_F(BackupConcurrencyTest, AnotherProgramWritingAfterASweepLeavesTheDatabaseReadable) {
  ClinicalDb db(config());
  PatientRecords patients(db);
  db.init_db(DbTarget::none());
  DbRecord datos{{"nombre", "Ana Pérez"}, {"usuario", "medico"}};
  ASSERT_TRUE(patients.crear_consulta(DbTarget::none(), datos));
  ASSERT_EQ(service().ejecutar_backup_automatico().cantidad, 1);

  // Another process writes the file twice, this one writing in between.
  for (const char* sql :
       {"CREATE TABLE ajena (x); INSERT INTO ajena VALUES (1);", "DROP TABLE ajena;"}) {
    write_from_another_process(config().DATABASE_PATH, sql);
    ASSERT_TRUE(patients.crear_consulta(DbTarget::none(), datos));
  }
  ASSERT_TRUE(patients.crear_consulta(DbTarget::none(), datos));
  EXPECT_EQ(patients.get_all_pacientes(DbTarget::none(), std::nullopt, true).size(), 1u);
  EXPECT_EQ(service().ejecutar_backup_automatico().cantidad, 1);
}

}  // namespace
}  // namespace orvalis
