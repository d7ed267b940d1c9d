// The appointment desk, whole requests through WebServer::handle without
// sockets, one at a time: a doctor's desk page of one day (40
// appointments), the slot list, and beside them an empty scoped use of the
// clinic's database, the floor that every operation pays (open, settings,
// tables check, commit, close).
//
// The /1 variants keep one more connection to the clinic's file open for
// the whole run, as a second desk would: the operations' closes are then
// never the last one, and SQLite no longer deletes and recreates the -wal
// and -shm files on every operation.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "bench_app.h"
#include "clinical/agenda.h"
#include "shell/local_clock.h"

namespace {

using namespace orvalis;

constexpr int kTurnos = 40;
constexpr char kMedico[] = "doctora@example.com";

struct Fixture {
  Fixture() : bench("turnero", kMedico), app(&bench.app()), fecha(sumar_dias(local_date(), 1)) {
    app->clinical_db().get_connection(target(), [&](CompatConnection& conn) {
      std::vector<DbParams> rows;
      for (int t = 0; t < kTurnos; ++t) {
        char hora[8];
        std::snprintf(hora, sizeof hora, "%02d:%02d", 8 + t / 4, t % 4 * 15);
        rows.push_back({"Paciente " + std::to_string(t), fecha, std::string(hora), kMedico,
                        "pendiente", "", "", "", "", "", "verde", "recepcion"});
      }
      conn.cursor().executemany(
          "INSERT INTO turnos (paciente_nombre, fecha, hora, medico, estado, paciente_dni, "
          "paciente_telefono, paciente_email, motivo, observaciones, tipo_consulta, created_by) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          rows);
    });
  }
  static DbTarget target() { return DbTarget::for_request(std::nullopt, "1"); }

  bench::BenchApp bench;
  App* app;
  std::string fecha;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// With state.range(0) == 1, an idle connection to the clinic's file for
// the benchmark's duration.
class OtraConexion {
 public:
  explicit OtraConexion(bool abrir) {
    if (!abrir) return;
    const auto path = fixture().app->clinical_db().tenant_files().path_for("1");
    sqlite3_open(path.c_str(), &db_);
    sqlite3_exec(db_, "SELECT COUNT(*) FROM turnos", nullptr, nullptr, nullptr);
  }
  ~OtraConexion() { sqlite3_close(db_); }

 private:
  sqlite3* db_ = nullptr;
};

void run(benchmark::State& state, const std::string& target) {
  const OtraConexion otra(state.range(0) == 1);
  httplib::Request req;
  req.method = "GET";
  req.target = target;
  req.path = target.substr(0, target.find('?'));
  const std::string query = target.substr(target.find('?') + 1);
  for (std::size_t pos = 0; pos < query.size();) {
    const std::size_t amp = std::min(query.find('&', pos), query.size());
    const std::string kv = query.substr(pos, amp - pos);
    req.params.emplace(kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
    pos = amp + 1;
  }
  req.remote_addr = "127.0.0.1";
  req.headers.emplace("Cookie", fixture().bench.cookie());
  for (auto _ : state) {
    httplib::Response res;
    fixture().app->server().handle(req, res, nullptr);
    if (res.status != 200) state.SkipWithError(("status " + std::to_string(res.status)).c_str());
    benchmark::DoNotOptimize(res.body.data());
  }
}

void BM_DeskOneDoctor(benchmark::State& state) {
  const std::string& f = fixture().fecha;
  run(state, "/turnero?fecha_desde=" + f + "&fecha_hasta=" + f);
}
BENCHMARK(BM_DeskOneDoctor)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SlotList(benchmark::State& state) {
  run(state,
      "/api/turnos/slots_disponibles?fecha=" + fixture().fecha + "&medico=doctora@example.com");
}
BENCHMARK(BM_SlotList)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EmptyScopedConnection(benchmark::State& state) {
  const OtraConexion otra(state.range(0) == 1);
  const ClinicalDb& db = fixture().app->clinical_db();
  for (auto _ : state) {
    db.get_connection(Fixture::target(), [](CompatConnection&) {});
  }
}
BENCHMARK(BM_EmptyScopedConnection)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
