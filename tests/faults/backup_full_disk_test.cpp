// The backup folder on a file system too small for the backup (a small
// tmpfs where the test may mount one, else a file-size limit on this test's
// process, which the dump tool inherits). The sweep reports the failure -- a
// SQLite copy ends the sweep with its error, a PostgreSQL dump becomes a
// warning -- the database is left as it was, and no partial file stays in
// the folder or in the listing. With room again, the next sweep succeeds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/pg_test_db.h"
#include "support/signed_in.h"
#include "support/test_server.h"

namespace orvalis::testing {
namespace {

namespace fs = std::filesystem;

// `data/backups` with room for about 64 KiB from shrink() to make_room().
class SmallBackupFolder {
 public:
  SmallBackupFolder() {
    fs::create_directories(backups());
    mounted_ = ::mount("tmpfs", backups().c_str(), "tmpfs", 0, "size=64m") == 0;
  }
  void shrink() {
    if (mounted_) {
      ::mount("tmpfs", backups().c_str(), "tmpfs", MS_REMOUNT, "size=64k");
      return;
    }
    // No mount here: from now on no file of this process (nor of its
    // children) may grow past 64 KiB, and a write past it fails instead of
    // killing the process.
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit small = saved_;
    small.rlim_cur = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    limited_ = true;
  }
  ~SmallBackupFolder() {
    make_room();
    if (mounted_) ::umount2(backups().c_str(), MNT_DETACH);
  }
  void make_room() {
    if (mounted_) {
      ::mount("tmpfs", backups().c_str(), "tmpfs", MS_REMOUNT, "size=64m");
    } else if (limited_) {
      ::setrlimit(RLIMIT_FSIZE, &saved_);
      limited_ = false;
    }
  }
  const fs::path& data() const { return data_.path(); }
  fs::path backups() const { return data_.path() / "backups"; }
  // Every name in the folder, hidden ones too.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(backups())) out.push_back(e.path().filename());
    return out;
  }

 private:
  TempDir data_;
  bool mounted_ = false;
  bool limited_ = false;
  rlimit saved_{};
};

std::string sqlite_value(const fs::path& db, const char* sql) {
  sqlite3* h = nullptr;
  std::string out = "<error>";
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

TEST(BackupFullDiskTest, SqliteCopyFailsWithItsErrorAndLeavesNothingBehind) {
  SmallBackupFolder folder;
  TestServer server({}, {{"ORVALIS_DATA_DIR", folder.data().string()}});
  HttpClient ana = server.client();
  sign_in_as(ana, server.app(), "ana", "medico");
  const std::string motivo(4000, 'm');
  for (int i = 0; i < 40; ++i) {  // about 160 KiB of history
    ASSERT_EQ(ana.post_form("/consulta/nueva",
                            {{"nombre", "Paciente " + std::to_string(i)}, {"motivo", motivo}})
                  .status,
              302);
  }
  std::vector<fs::path> files;
  for (const fs::path& f :
       {server.app().config().DATABASE_PATH, folder.data() / "data" / "tenant_1.db"}) {
    if (fs::exists(f)) files.push_back(f);
  }
  ASSERT_FALSE(files.empty());
  const fs::path db = files.back();

  BackupService& backups = server.app().backup_service();
  folder.shrink();
  try {
    (void)backups.ejecutar_backup_automatico();
    ADD_FAILURE() << "the sweep reported success on a full disk";
  } catch (const std::exception& e) {
    const std::string why = e.what();
    EXPECT_TRUE(why.find("full") != std::string::npos || why.find("space") != std::string::npos ||
                why.find("I/O") != std::string::npos)
        << why;
  }
  EXPECT_EQ(folder.names(), std::vector<std::string>{});
  EXPECT_TRUE(backups.listar_backups().empty());
  EXPECT_EQ(sqlite_value(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(sqlite_value(db, "SELECT count(*) FROM historia_clinica"), "40");
  EXPECT_EQ(ana.get("/paciente/Paciente%2039").status, 200);

  folder.make_room();
  const BackupSweepResult again = backups.ejecutar_backup_automatico();
  EXPECT_EQ(again.cantidad, static_cast<int>(files.size()));
  ASSERT_EQ(backups.listar_backups().size(), files.size());
  EXPECT_EQ(
      sqlite_value(backups.listar_backups().front().path, "SELECT count(*) FROM historia_clinica"),
      "40");
}

TEST(BackupFullDiskTest, PostgresDumpThatDoesNotFitIsAWarningAndIsRemoved) {
  ORVALIS_REQUIRE_PG();
  PgTestDatabase installation;
  pg_admin_query(installation.dsn(),
                 "CREATE TABLE relleno AS SELECT repeat('x', 1000) AS t FROM "
                 "generate_series(1, 400)");
  SmallBackupFolder folder;
  TestServer server({}, {{"ORVALIS_DATA_DIR", folder.data().string()},
                         {"DATABASE_BACKEND", "postgresql"},
                         {"POSTGRES_DSN", installation.uri()}});
  BackupService& backups = server.app().backup_service();

  folder.shrink();
  const BackupSweepResult r = backups.ejecutar_backup_automatico();
  EXPECT_EQ(r.cantidad, 0);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].rfind("Error en pg_dump (postgres_backup): ", 0), 0u) << r.warnings[0];
  EXPECT_EQ(folder.names(), std::vector<std::string>{});
  EXPECT_TRUE(backups.listar_backups().empty());
  EXPECT_EQ(pg_admin_query(installation.dsn(), "SELECT count(*) FROM relleno"), "400");

  folder.make_room();
  EXPECT_EQ(backups.ejecutar_backup_automatico().cantidad, 1);
  EXPECT_EQ(backups.listar_backups().size(), 1u);
}

}  // namespace
}  // namespace orvalis::testing
