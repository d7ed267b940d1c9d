// The doctor's pages on a large history, and the administration dashboard
// at 1 000, 10 000 and 100 000 patients, whole requests through
// WebServer::handle without sockets: the dashboard and the patient list
// (every active patient, rendered), the search route, the patient page and
// the comparison. The clinic holds `kPacientes` patients of this doctor with
// `kConsultas` consultations each, plus as many of another doctor.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "bench_app.h"
#include "timed_reads.h"

namespace {

using namespace orvalis;

constexpr int kPacientes = 2000;
constexpr int kConsultas = 5;
constexpr char kMedico[] = "doctora@example.com";

struct Fixture {
  Fixture() : bench("medico", kMedico), app(&bench.app()), cookie(bench.cookie()) { seed(); }

  // One transaction: the records with distinct, increasing times.
  void seed() {
    const DbTarget target = DbTarget::for_request(std::nullopt, "1");
    app->clinical_db().get_connection(target, [&](CompatConnection& conn) {
      std::vector<DbParams> rows;
      for (const char* usuario : {kMedico, "otro@example.com"}) {
        for (int p = 0; p < kPacientes; ++p) {
          for (int c = 0; c < kConsultas; ++c) {
            char fecha[32];
            std::snprintf(fecha, sizeof fecha, "2025-%02d-%02d %02d:%02d:00", 1 + c, 1 + p % 28,
                          p / 60 % 24, p % 60);
            rows.push_back({"Paciente " + std::to_string(p) + " Ábalos", usuario,
                            std::to_string(30000000 + p), "11-4000-" + std::to_string(p),
                            "p" + std::to_string(p) + "@correo.test", "Control de rutina",
                            "Hipertensión arterial", fecha});
          }
        }
      }
      conn.cursor().executemany(
          "INSERT INTO historia_clinica (nombre, usuario, nro_id, contacto, email, motivo, "
          "diagnostico, fecha_registro, es_solo_paciente) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0)",
          rows);
      // As the schema upgrade does for rows written without them.
      ClinicalDb::fill_search_columns(conn);
    });
  }

  bench::BenchApp bench;
  App* app;
  std::string cookie;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One request to `app` with `cookie`, answered without sockets.
void run_on(benchmark::State& state, App& app, const std::string& cookie,
            const std::string& target) {
  httplib::Request req;
  req.method = "GET";
  req.target = target;
  req.path = target.substr(0, target.find('?'));
  req.remote_addr = "127.0.0.1";
  req.headers.emplace("Cookie", cookie);
  std::size_t bytes = 0;
  for (auto _ : state) {
    httplib::Response res;
    app.server().handle(req, res, nullptr);
    if (res.status != 200) state.SkipWithError(("status " + std::to_string(res.status)).c_str());
    bytes += res.body.size();
    benchmark::DoNotOptimize(res.body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void run(benchmark::State& state, const std::string& target) {
  run_on(state, *fixture().app, fixture().cookie, target);
}

void BM_Dashboard(benchmark::State& state) { run(state, "/dashboard"); }
BENCHMARK(BM_Dashboard)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PatientList(benchmark::State& state) { run(state, "/pacientes"); }
BENCHMARK(BM_PatientList)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Search(benchmark::State& state) { run(state, "/api/pacientes/buscar?q=Paciente%2019"); }
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PatientPage(benchmark::State& state) {
  run(state, "/paciente/Paciente%201234%20%C3%81balos");
}
BENCHMARK(BM_PatientPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Compare(benchmark::State& state) { run(state, "/comparar/1"); }
BENCHMARK(BM_Compare)->Unit(benchmark::kMillisecond)->UseRealTime();

// The listing query alone, to tell it from the page's own work.
void BM_ListQuery(benchmark::State& state) {
  const DbTarget target = DbTarget::for_request(std::nullopt, "1");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        fixture().app->patients().get_all_pacientes(target, std::string(kMedico), false));
  }
}
BENCHMARK(BM_ListQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

// The administration dashboard on a clinic of `n` patients (one record
// each, half of them another doctor's): the patient card counts them all
// and the page lists the first fifty, or the last ones. The session has no
// central-server token, so the user list answers at once without a call.
class AdminFixture {
 public:
  explicit AdminFixture(std::int64_t n) : bench_("admin" + std::to_string(n), "admin@example.com") {
    Session s;
    s.set(session_keys::kUserId, "admin@example.com");
    s.set("role", "admin");
    s.set("is_admin", true);
    s.set("active_clinica_id", "1");
    cookie_ = std::string(kSessionCookieName) + "=" + bench_.app().sessions().encode(s);
    const DbTarget target = DbTarget::for_request(std::nullopt, "1");
    bench_.app().clinical_db().get_connection(target, [&](CompatConnection& conn) {
      std::vector<DbParams> rows;
      for (std::int64_t p = 0; p < n; ++p) {
        char nombre[48];
        std::snprintf(nombre, sizeof nombre, "Paciente %06lld Ábalos", static_cast<long long>(p));
        char fecha[32];
        std::snprintf(fecha, sizeof fecha, "2025-%02lld-%02lld %02lld:%02lld:00",
                      static_cast<long long>(1 + p % 12), static_cast<long long>(1 + p % 28),
                      static_cast<long long>(p / 60 % 24), static_cast<long long>(p % 60));
        rows.push_back({nombre, p % 2 == 0 ? kMedico : "otro@example.com",
                        std::to_string(30000000 + p), "11-4000-" + std::to_string(p),
                        "p" + std::to_string(p) + "@correo.test", "Control de rutina",
                        "Hipertensión arterial", fecha});
      }
      conn.cursor().executemany(
          "INSERT INTO historia_clinica (nombre, usuario, nro_id, contacto, email, motivo, "
          "diagnostico, fecha_registro, es_solo_paciente) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0)",
          rows);
    });
  }
  App& app() { return bench_.app(); }
  const std::string& cookie() const { return cookie_; }

 private:
  bench::BenchApp bench_;
  std::string cookie_;
};

AdminFixture& admin_fixture(std::int64_t n) {
  static std::map<std::int64_t, std::unique_ptr<AdminFixture>> fixtures;
  auto& f = fixtures[n];
  if (!f) f = std::make_unique<AdminFixture>(n);
  return *f;
}

void BM_AdminDashboard(benchmark::State& state) {
  AdminFixture& f = admin_fixture(state.range(0));
  const std::string ultima = "/admin/?pagina=" + std::to_string(state.range(0) / 50);
  run_on(state, f.app(), f.cookie(), state.range(1) == 0 ? "/admin/" : ultima);
}
BENCHMARK(BM_AdminDashboard)
    ->ArgNames({"patients", "last_page"})
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The administrator's whole listing on the same clinics (freeing it timed
// apart).
void BM_AdminListQuery(benchmark::State& state) {
  AdminFixture& f = admin_fixture(state.range(0));
  const DbTarget target = DbTarget::for_request(std::nullopt, "1");
  bench::time_reads(state, [&] {
    return f.app().patients().get_all_pacientes(target, "admin@example.com", true);
  });
}
BENCHMARK(BM_AdminListQuery)
    ->ArgName("patients")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
