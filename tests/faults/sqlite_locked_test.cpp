// The clinic's SQLite file held by another program's write transaction for
// longer than the program's lock wait: the doctor's save and the desk's
// booking each end with their error message (what was typed is shown
// again), reads go on, and once the other program lets go the file is
// whole and the next saves succeed. The other program's unfinished
// transaction never shows.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "clinical/agenda.h"
#include "shell/local_clock.h"
#include "support/signed_in.h"
#include "support/test_server.h"

extern char** environ;

namespace orvalis::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The first value of `sql` on `db` ("" when none, "<error...>" on failure).
std::string sqlite_value(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 10000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW && sqlite3_column_text(st, 0)) {
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        out = std::string("<error: ") + sqlite3_errmsg(h) + ">";
      }
    } else {
      out = std::string("<error: ") + sqlite3_errmsg(h) + ">";
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

// True while some connection holds the file's write lock.
bool write_locked(const fs::path& db) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  const bool busy = sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_BUSY;
  sqlite3_close(h);  // rolls back what it may have begun
  return busy;
}

// The sqlite3 shell in a process of its own, inside a write transaction
// with one uncommitted row, until release(): closing its input ends the
// shell, which rolls the transaction back.
class LockingProcess {
 public:
  explicit LockingProcess(const fs::path& db) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string prog = "sqlite3";
    std::string batch = "-batch";
    std::string path = db.string();
    char* argv[] = {prog.data(), batch.data(), path.data(), nullptr};
    if (posix_spawnp(&pid_, "sqlite3", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    input_ = fds[1];
    const std::string script =
        "PRAGMA busy_timeout=10000;\nBEGIN IMMEDIATE;\n"
        "INSERT INTO historia_clinica (nombre, usuario, fecha_registro) "
        "VALUES ('Sin confirmar', 'ana', '2026-01-01 10:00:00');\n";
    if (write(input_, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
      release();
    }
  }
  ~LockingProcess() { release(); }
  bool started() const { return pid_ > 0; }
  void release() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

TEST(SqliteLockedTest, SavesFailClearlyReadsGoOnAndTheFileStaysWhole) {
  TestServer server;
  HttpClient ana = server.client();
  sign_in_as(ana, server.app(), "ana", "medico");
  HttpClient desk = server.client();
  sign_in_as(desk, server.app(), "sec", "secretaria", "1", {{"medico_asignado", "ana"}});
  ASSERT_EQ(
      ana.post_form("/consulta/nueva", {{"nombre", "Rosa Paz"}, {"motivo", "control"}}).status,
      302);
  // The clinic's file: its tenant file when sign-in made one, else the main file.
  fs::path db = server.data_dir() / "data" / "tenant_1.db";
  if (!fs::exists(db)) db = server.app().config().DATABASE_PATH;
  ASSERT_EQ(sqlite_value(db, "SELECT count(*) FROM historia_clinica WHERE nombre = 'Rosa Paz'"),
            "1");

  LockingProcess other(db);
  ASSERT_TRUE(other.started());
  while (!write_locked(db)) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  HttpResponse saved, listed;
  std::string booking_flash, booking_category;
  std::thread doctor([&] {
    saved = ana.post_form("/consulta/nueva", {{"nombre", "Eva Ruiz"}, {"motivo", "fiebre alta"}});
    listed = ana.get("/pacientes");
  });
  std::thread reception([&] {
    const HttpResponse r = desk.post_form("/turnero/nuevo", {{"paciente_nombre", "Eva Ruiz"},
                                                             {"fecha", sumar_dias(local_date(), 1)},
                                                             {"hora", "10:00"}});
    EXPECT_EQ(r.status, 302);
    const auto f =
        server.app().sessions().decode(desk.cookie("session").value_or("")).peek_flashes();
    if (!f.empty()) {
      booking_flash = f.back().message;
      booking_category = f.back().category;
    }
  });
  doctor.join();
  reception.join();

  EXPECT_EQ(saved.status, 200);
  EXPECT_THAT(saved.body, HasSubstr("Error al crear consulta: database is locked"));
  EXPECT_THAT(saved.body, HasSubstr("fiebre alta"));  // what was typed is still there
  EXPECT_EQ(listed.status, 200);
  EXPECT_THAT(listed.body, HasSubstr("Rosa Paz"));
  EXPECT_EQ(booking_category, "danger");
  // The cause, as SQLite states it, reaches the message.
  EXPECT_THAT(booking_flash, HasSubstr("database is locked"));

  other.release();
  EXPECT_EQ(sqlite_value(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(
      sqlite_value(db, "SELECT count(*) FROM historia_clinica WHERE nombre = 'Sin confirmar'"),
      "0");
  EXPECT_EQ(ana.post_form("/consulta/nueva", {{"nombre", "Eva Ruiz"}, {"motivo", "fiebre"}}).status,
            302);
  EXPECT_EQ(sqlite_value(db, "SELECT count(*) FROM historia_clinica"), "2");
  EXPECT_EQ(sqlite_value(db, "SELECT count(*) FROM turnos"), "0");
}

}  // namespace
}  // namespace orvalis::testing
