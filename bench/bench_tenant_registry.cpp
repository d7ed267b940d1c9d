// The tenant registry on the waiting-room displays' path: every poll of a
// display resolves its token (obtener_rpi, which opens a sealed connection
// string) and the assigned doctor's display data (obtener_staff), over a
// registry of 1 000 devices and 1 000 staff rows. Also the sign-in's
// writes (actualizar_dsn_clinica with its device propagation, guardar_staff).
//
// Run: build/bench/bench_tenant_registry  (items_per_second = operations/s)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "data/tenant_registry.h"
#include "shell/fernet.h"

namespace orvalis {
namespace {

constexpr int kEntries = 1000;

struct Fixture {
  Fixture() {
    std::string templ = (std::filesystem::temp_directory_path() / "bench-registry-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = templ;
    config.DATA_DIR = dir;
    sealer = std::make_unique<SecretSealer>(Fernet::generate_key(), dir);
    registry = std::make_unique<TenantRegistry>(config, *sealer);
    for (int i = 0; i < kEntries; ++i) {
      const std::string n = std::to_string(i);
      registry->guardar_rpi("token-" + n, "clinica-" + std::to_string(i % 10), "TV " + n,
                            "Sala " + n, "medico" + n + "@x",
                            "postgresql://u:clave@db.example/c" + std::to_string(i % 10));
      registry->guardar_staff("clinica-" + std::to_string(i % 10), "medico" + n + "@x", "Dr. " + n,
                              n, "medico");
    }
  }
  ~Fixture() {
    registry.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::filesystem::path dir;
  Config config;
  std::unique_ptr<SecretSealer> sealer;
  std::unique_ptr<TenantRegistry> registry;
};

void BM_ObtenerRpi(benchmark::State& state) {
  Fixture f;
  auto& reg = *f.registry;
  int i = 0;
  for (auto _ : state) {
    auto e = reg.obtener_rpi("token-" + std::to_string(i++ % kEntries));
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObtenerRpi)->UseRealTime();

void BM_ObtenerStaff(benchmark::State& state) {
  Fixture f;
  auto& reg = *f.registry;
  int i = 0;
  for (auto _ : state) {
    const int n = i++ % kEntries;
    auto s =
        reg.obtener_staff("clinica-" + std::to_string(n % 10), "medico" + std::to_string(n) + "@x");
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObtenerStaff)->UseRealTime();

void BM_ActualizarDsnClinica(benchmark::State& state) {
  Fixture f;
  auto& reg = *f.registry;
  int i = 0;
  for (auto _ : state) {
    reg.actualizar_dsn_clinica("clinica-" + std::to_string(i++ % 10),
                               "postgresql://u:otra@db.example/c");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ActualizarDsnClinica)->UseRealTime();

void BM_GuardarStaff(benchmark::State& state) {
  Fixture f;
  auto& reg = *f.registry;
  int i = 0;
  for (auto _ : state) {
    const int n = i++ % kEntries;
    reg.guardar_staff("clinica-" + std::to_string(n % 10), "medico" + std::to_string(n) + "@x",
                      "Dr. " + std::to_string(n), "1", std::nullopt);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuardarStaff)->UseRealTime();

}  // namespace
}  // namespace orvalis
