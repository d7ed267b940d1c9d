// A 15 MiB study upload, a whole request through WebServer::handle without
// sockets: the multipart body arrives in 64 KiB pieces, as from the network,
// is stored and listed, and is removed again so the folder stays small.
// Besides the time, `pico_MiB` is how far the process's peak resident memory
// rose during the first upload (from the current resident memory): about one
// copy of the file means the body is held once.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fstream>
#include <string>

#include "app/app.h"
#include "bench_app.h"

namespace {

using namespace orvalis;

constexpr char kMedico[] = "doctora@example.com";
constexpr std::size_t kTamano = 15 * 1024 * 1024;
constexpr std::size_t kPieza = 64 * 1024;

// Sets the peak resident memory back to the current one ("5" to
// clear_refs, Linux 4.0 and later).
// Free heap memory goes back to the system first, so that it cannot hide
// what the upload takes.
void reiniciar_pico() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// VmHWM of this process, in KiB.
long pico_kib() {
  std::ifstream in("/proc/self/status");
  std::string clave;
  long valor = 0;
  while (in >> clave) {
    if (clave == "VmHWM:") {
      in >> valor;
      return valor;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

struct Fixture {
  Fixture() : bench("estudios", kMedico), app(&bench.app()) {
    DbRecord datos{{"nombre", "Paciente Estudios"}, {"usuario", kMedico}};
    id =
        app->patients().crear_consulta(DbTarget::for_request(std::nullopt, "1"), datos).value_or(0);
  }

  // One upload; the stored name from the JSON answer, or "" on failure.
  std::string subir() {
    const std::string ruta = "/consulta/" + std::to_string(id) + "/estudios/subir";
    httplib::Request req;
    req.method = "POST";
    req.target = ruta;
    req.path = ruta;
    req.remote_addr = "127.0.0.1";
    req.headers.emplace("Cookie", bench.cookie());
    req.headers.emplace("Content-Type", "multipart/form-data; boundary=x");
    req.headers.emplace("Content-Length", std::to_string(kTamano + 200));
    const std::string pieza(kPieza, '%');
    httplib::ContentReader reader(
        [](httplib::ContentReceiver) { return false; },
        [&](httplib::MultipartContentHeader cabecera, httplib::ContentReceiver contenido) {
          httplib::MultipartFormData parte;
          parte.name = "archivo";
          parte.filename = "tomografia.pdf";
          parte.content_type = "application/pdf";
          if (!cabecera(parte)) return false;
          for (std::size_t enviado = 0; enviado < kTamano; enviado += kPieza) {
            if (!contenido(pieza.data(), pieza.size())) return false;
          }
          return true;
        });
    httplib::Response res;
    app->server().handle(req, res, &reader);
    if (res.status != 200) return "";
    return nlohmann::json::parse(res.body).value("filename", "");
  }

  void quitar(const std::string& nombre) {
    const std::string ruta =
        "/consulta/" + std::to_string(id) + "/estudios/" + nombre + "/eliminar";
    httplib::Request req;
    req.method = "POST";
    req.target = ruta;
    req.path = ruta;
    req.remote_addr = "127.0.0.1";
    req.headers.emplace("Cookie", bench.cookie());
    httplib::ContentReader vacio(
        [](httplib::ContentReceiver) { return true; },
        [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return true; });
    httplib::Response res;
    app->server().handle(req, res, &vacio);
  }

  bench::BenchApp bench;
  App* app;
  std::int64_t id = 0;
};

void BM_Subir15MiB(benchmark::State& state) {
  Fixture f;
  reiniciar_pico();
  const long antes = pico_kib();
  bool primera = true;
  double pico_mib = 0;
  for (auto _ : state) {
    const std::string nombre = f.subir();
    if (nombre.empty()) {
      state.SkipWithError("la subida falló");
      break;
    }
    if (primera) {
      pico_mib = static_cast<double>(pico_kib() - antes) / 1024.0;
      primera = false;
    }
    state.PauseTiming();
    f.quitar(nombre);
    state.ResumeTiming();
  }
  state.counters["pico_MiB"] = pico_mib;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTamano));
}
BENCHMARK(BM_Subir15MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
