// orvalis-server killed with SIGKILL in the middle of a burst of
// consultation saves, twenty times over the same data folder: every start
// recovers the files, and every save the server acknowledged (its redirect
// reached the client) is in the database afterwards.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/test_server.h"
#include "web/auth.h"
#include "web/session.h"
#include "web/session_keys.h"

namespace orvalis::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kServer = fs::path(ORVALIS_BINARY_DIR) / "src/main/orvalis-server";

// The session cookie sign-in leaves for a doctor of clinic 1.
std::string doctor_cookie() {
  const SessionCodec codec(kTestSecretKey, std::chrono::hours(8));
  Session s;
  s.set(session_keys::kUserId, "ana");
  s.set(session_keys::kFresh, true);
  s.set("role", "medico");
  s.set("display_name", "ana");
  s.set("is_admin", false);
  s.set("active_clinica_id", "1");
  return codec.encode(s);
}

// Names of historia_clinica in every SQLite file of `data` that has the
// table; `integrity` collects each file's integrity check.
std::set<std::string> saved_names(const fs::path& data, std::vector<std::string>& integrity) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (entry.path().extension() != ".db" || entry.path().filename() == "users.db") continue;
    sqlite3* h = nullptr;
    if (sqlite3_open(entry.path().c_str(), &h) != SQLITE_OK) {
      integrity.push_back(entry.path().string() + ": no se abre");
      sqlite3_close(h);
      continue;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      integrity.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
    if (sqlite3_prepare_v2(h, "SELECT nombre FROM historia_clinica", -1, &st, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        names.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
  }
  return names;
}

TEST(ServerKillTest, EveryAcknowledgedSaveSurvivesTwentyKills) {
  TempDir data;
  const std::string cookie = doctor_cookie();
  std::mutex mutex;
  std::vector<std::string> acknowledged;
  std::vector<std::string> refused;  // answers that are neither a save nor a dead server

  for (int round = 0; round < 20; ++round) {
    ServerProcess server(kServer, data.path(), kTestSecretKey);
    const int port = server.read_port();
    ASSERT_GT(port, 0) << "round " << round;
    std::atomic<int> acked{0};
    std::vector<std::thread> doctors;
    for (int t = 0; t < 4; ++t) {
      doctors.emplace_back([&, t] {
        HttpClient client("127.0.0.1", port);
        client.set_cookie(std::string(kSessionCookieName), cookie);
        for (int i = 0;; ++i) {
          const std::string nombre =
              "R" + std::to_string(round) + " T" + std::to_string(t) + " N" + std::to_string(i);
          const HttpResponse r =
              client.post_form("/consulta/nueva",
                               {{"nombre", nombre}, {"motivo", "control"}, {"diagnostico", "ok"}});
          if (r.status == 0) return;  // the server is gone
          std::lock_guard lock(mutex);
          if (r.status == 302) {
            acknowledged.push_back(nombre);
            ++acked;
          } else {
            refused.push_back(nombre + ": " + std::to_string(r.status));
          }
        }
      });
    }
    // Killed while the four keep saving, after a different number of saves
    // each round.
    const int target = 8 + 3 * round;
    for (int i = 0; i < 2000 && acked < target; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_GE(acked, target) << "round " << round;
    server.kill9();
    for (std::thread& d : doctors) d.join();
  }
  // A last start must recover the files left by the last kill.
  {
    ServerProcess last(kServer, data.path(), kTestSecretKey);
    const int port = last.read_port();
    ASSERT_GT(port, 0);
    HttpClient client("127.0.0.1", port);
    client.set_cookie(std::string(kSessionCookieName), cookie);
    EXPECT_EQ(client.get("/pacientes").status, 200);
  }

  EXPECT_EQ(refused, std::vector<std::string>{});
  std::vector<std::string> integrity;
  const std::set<std::string> saved = saved_names(data.path(), integrity);
  for (const std::string& check : integrity) EXPECT_EQ(check, "ok");
  std::vector<std::string> lost;
  for (const std::string& nombre : acknowledged) {
    if (!saved.count(nombre)) lost.push_back(nombre);
  }
  EXPECT_EQ(lost, std::vector<std::string>{}) << acknowledged.size() << " acknowledged";
}

}  // namespace
}  // namespace orvalis::testing
