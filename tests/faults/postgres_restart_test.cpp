// The clinic's PostgreSQL server stopped and started again while a doctor
// and the desk keep working: while it is down, pages end on the generic
// error page and saves with their error message (never a success), the
// first requests after it is back succeed, and every save that was
// acknowledged is in the database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clinical/agenda.h"
#include "faults/own_pg_server.h"
#include "shell/local_clock.h"
#include "support/pg_test_db.h"
#include "support/signed_in.h"
#include "support/test_server.h"

namespace orvalis::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What one user's traffic saw, counted from the test thread.
struct Traffic {
  // The counters are atomic because the test thread polls them while the traffic runs. The vectors
  // are read there only after both threads are joined.
  std::atomic<int> acknowledged{0};
  std::atomic<int> failed{0};
  std::mutex mutex;
  std::vector<std::string> saved;       // names of acknowledged saves
  std::vector<std::string> unexpected;  // answers that are neither
};

// Waits (bounded) until `ready`; false when it never came.
template <typename Ready>
bool wait_for(Ready ready) {
  // At most 3000 sleeps of 5 ms, so giving up takes at least 15 seconds.
  for (int i = 0; i < 3000 && !ready(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Asked once more, so that a condition met during the last sleep still counts.
  return ready();
}

TEST(PostgresRestartTest, RequestsFailCleanlyWhileDownAndNothingCommittedIsLost) {
  ORVALIS_REQUIRE_PG();
  OwnPgServer pg;
  TestServer server;
  std::atomic<bool> done{false};
  Traffic doctor, desk;

  std::thread doctor_thread([&] {
    HttpClient ana = server.client();
    sign_in_as(ana, server.app(), "ana", "medico", "1", {{"db_url", pg.uri()}});
    // `done` is looked at only between rounds: a round under way finishes and is recorded before
    // the join. The growing number gives each save its own name, which the row counts at the end
    // rely on.
    for (int i = 0; !done; ++i) {
      const std::string nombre = "Paciente " + std::to_string(i);
      const HttpResponse r = ana.post_form("/consulta/nueva", {{"nombre", nombre}});
      const HttpResponse list = ana.get("/pacientes");
      std::lock_guard lock(doctor.mutex);
      // A redirect is the acknowledgement. A 200 is the form shown again and counts as a failed
      // save only with the error text in it.
      if (r.status == 302) {
        doctor.saved.push_back(nombre);
        ++doctor.acknowledged;
      } else if (r.status == 200 && r.body.find("Error al crear consulta: ") != std::string::npos) {
        ++doctor.failed;
      } else {
        doctor.unexpected.push_back("save " + std::to_string(r.status));
      }
      // The list may answer 200 at any time, but a 500 passes only with the generic text and
      // without the connection's user and password in the page.
      const bool generic = list.status == 500 &&
                           list.body.find("Error interno del servidor") != std::string::npos &&
                           list.body.find("orvalis:orvalis") == std::string::npos;
      if (list.status != 200 && !generic) {
        doctor.unexpected.push_back("list " + std::to_string(list.status) + " " + list.body);
      }
    }
  });
  std::thread desk_thread([&] {
    HttpClient sec = server.client();
    sign_in_as(sec, server.app(), "sec", "secretaria", "1",
               {{"db_url", pg.uri()}, {"medico_asignado", "ana"}});
    for (int i = 0; !done; ++i) {
      const std::string nombre = "Turno " + std::to_string(i);
      // Booking 0 is for tomorrow, booking 4 for five days ahead, so no two of them ask for the
      // same day at 10:00.
      const HttpResponse r =
          sec.post_form("/turnero/nuevo", {{"paciente_nombre", nombre},
                                           {"fecha", sumar_dias(local_date(), 1 + i)},
                                           {"hora", "10:00"}});
      // A booking redirects whether it was stored or not, so its outcome is read from the flash in
      // the session cookie. This must come before the next GET, which uses it up.
      const auto flashes =
          server.app().sessions().decode(sec.cookie("session").value_or("")).peek_flashes();
      sec.get("/turnero");  // takes the flash
      std::lock_guard lock(desk.mutex);
      const std::string category = flashes.empty() ? "" : flashes.back().category;
      if (r.status == 302 && category == "success") {
        desk.saved.push_back(nombre);
        ++desk.acknowledged;
      } else if (r.status == 302 && category == "danger") {
        ++desk.failed;
      } else {
        desk.unexpected.push_back("booking " + std::to_string(r.status) + " " + category + " " +
                                  (flashes.empty() ? r.body : flashes.back().message));
      }
    }
  });

  // The waits use EXPECT, not ASSERT: returning early would destroy threads that are still
  // joinable, which ends the whole process.
  EXPECT_TRUE(wait_for([&] { return doctor.acknowledged >= 3 && desk.acknowledged >= 3; }));
  pg.stop();
  // Read after the stop. Each thread may still record one save that was committed just before it,
  // so three more cannot be reached without saves made after the restart.
  const int doctor_before = doctor.acknowledged, desk_before = desk.acknowledged;
  EXPECT_TRUE(wait_for([&] { return doctor.failed >= 2 && desk.failed >= 2; }));
  pg.start();
  EXPECT_TRUE(wait_for([&] {
    return doctor.acknowledged >= doctor_before + 3 && desk.acknowledged >= desk_before + 3;
  }));
  done = true;
  doctor_thread.join();
  desk_thread.join();

  EXPECT_EQ(doctor.unexpected, std::vector<std::string>{});
  EXPECT_EQ(desk.unexpected, std::vector<std::string>{});
  // Exactly one row each: "0" would be a lost save, "2" a save stored twice. Names whose save
  // failed are not looked up.
  for (const std::string& nombre : doctor.saved) {
    EXPECT_EQ(
        pg_admin_query(pg.uri(), "SELECT count(*) FROM historia_clinica WHERE nombre = $1", nombre),
        "1")
        << nombre;
  }
  for (const std::string& nombre : desk.saved) {
    EXPECT_EQ(
        pg_admin_query(pg.uri(), "SELECT count(*) FROM turnos WHERE paciente_nombre = $1", nombre),
        "1")
        << nombre;
  }
}

}  // namespace
}  // namespace orvalis::testing
