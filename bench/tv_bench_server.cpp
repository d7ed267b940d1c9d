// The server that scripts/bench_tv loads: the whole App (what orvalis-server
// runs) on a throwaway data folder, with one display device whose clinic
// has `--turnos` appointments today (one called, the rest mostly pending,
// four doctors in the staff directory), and in the same process a bare
// cpp-httplib handler with the same thread pool answering the same feed
// bytes, so the two figures differ only in the feed's own work.
//
//   tv_bench_server [--turnos N] [--dsn DSN]
//
// With --dsn the device's clinic reads that PostgreSQL database (its
// connection string in the registry, as sign-in leaves it); otherwise the
// clinic's own SQLite file. Prints
//   FEED http://127.0.0.1:P/api/estado/<token>
//   BARE http://127.0.0.1:Q/bench/bare
// then serves until stdin closes.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "data/sqlite_process.h"
#include "shell/config.h"
#include "shell/local_clock.h"
#include "web/thread_pool.h"

namespace {

constexpr const char* kToken = "tokenDeCargaTV01";
constexpr const char* kMedicos[] = {"dra.luna", "dr.sol", "dra.estrella", "dr.cometa"};

// The bare server with the same listen backlog as ours (see web_bench_server).
class BareServer : public httplib::Server {
 public:
  void widen_backlog() { ::listen(svr_sock_.load(), SOMAXCONN); }
};

// Today's appointments from 08:00, ten minutes apart: the first fifth
// attended or cancelled, then one called, then pending.
void llenar_agenda(orvalis::App& app, const orvalis::DbTarget& target, int turnos) {
  const std::string hoy = orvalis::local_date();
  for (int i = 0; i < turnos; ++i) {
    const int minutos = 8 * 60 + 10 * i;
    char hora[6];
    std::snprintf(hora, sizeof hora, "%02d:%02d", (minutos / 60) % 24, minutos % 60);
    const char* estado = i < turnos / 5    ? (i % 2 == 0 ? "atendido" : "cancelado")
                         : i == turnos / 5 ? "confirmado"
                                           : "pendiente";
    const orvalis::DbRecord datos{{"paciente_nombre", "Paciente de prueba " + std::to_string(i)},
                                  {"paciente_dni", std::to_string(30000000 + i)},
                                  {"paciente_telefono", "011 4444-5555"},
                                  {"paciente_email", "paciente@example.com"},
                                  {"fecha", hoy},
                                  {"hora", std::string(hora)},
                                  {"motivo", "Control"},
                                  {"estado", estado},
                                  {"medico", kMedicos[i % 4]},
                                  {"observaciones", "Sin observaciones"},
                                  {"created_by", "recepcion"}};
    if (!app.appointments().crear_turno(target, datos)) std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The process settings orvalis-server makes first.
  orvalis::configurar_sqlite_del_proceso();
  int turnos = 50;
  std::optional<std::string> dsn;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view opcion = argv[i];
    if (opcion == "--turnos") {
      turnos = std::atoi(argv[i + 1]);
    } else if (opcion == "--dsn") {
      dsn = argv[i + 1];
    } else {
      std::cerr << "uso: tv_bench_server [--turnos N] [--dsn DSN]\n";
      return 2;
    }
  }

  char tmpl[] = "/tmp/orvalis-bench-tv-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return 1;
  const std::string data_dir = dir;
  const orvalis::EnvLookup base = orvalis::process_env();
  orvalis::Config config = orvalis::load_config(
      orvalis::detect_running_mode(), [&](const std::string& name) -> std::optional<std::string> {
        if (name == "ORVALIS_DATA_DIR") return data_dir;
        if (name == "SECRET_KEY") return std::string("clave-de-la-prueba-de-carga");
        return base(name);
      });

  orvalis::BackgroundTasks tasks;
  auto app = orvalis::create_app(std::move(config), tasks);
  orvalis::TenantRegistry& registry = app->tenant_registry();
  registry.guardar_rpi(kToken, "1", "rpi-sala", "Sala de espera", std::nullopt, dsn);
  for (int i = 0; i < 4; ++i) {
    registry.guardar_staff("1", kMedicos[i], std::string("Dr/a. ") + kMedicos[i],
                           std::to_string(i + 1), "medico");
  }
  llenar_agenda(*app, orvalis::DbTarget::none().with_clinica("1").with_dsn(dsn), turnos);

  const std::string feed_path = std::string("/api/estado/") + kToken;
  std::string feed_body;
  std::string feed_type;
  {
    httplib::Request req;
    req.method = "GET";
    req.target = feed_path;
    req.path = feed_path;
    req.remote_addr = "127.0.0.1";
    httplib::Response res;
    app->server().handle(req, res, nullptr);
    if (res.status != 200) return 1;
    feed_body = res.body;
    feed_type = res.get_header_value("Content-Type");
  }

  BareServer bare;
  const std::size_t threads = app->web_settings().threads;
  bare.new_task_queue = [threads] { return new orvalis::BoundedThreadPool(threads, 1024); };
  bare.set_tcp_nodelay(true);
  bare.set_keep_alive_max_count(app->web_settings().keep_alive_max_requests);
  bare.Get("/bench/bare", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(feed_body, feed_type);
  });

  const int port = app->bind("127.0.0.1", 0);
  const int bare_port = bare.bind_to_any_port("127.0.0.1");
  if (port < 0 || bare_port < 0) return 1;
  bare.widen_backlog();

  std::cout << "FEED http://127.0.0.1:" << port << feed_path << "\n"
            << "BARE http://127.0.0.1:" << bare_port << "/bench/bare\n"
            << "BYTES " << feed_body.size() << std::endl;

  std::thread web([&] { app->listen(); });
  std::thread raw([&] { bare.listen_after_bind(); });
  std::string line;
  std::getline(std::cin, line);
  app->stop();
  bare.stop();
  web.join();
  raw.join();
  app.reset();
  std::filesystem::remove_all(data_dir);
  return 0;
}
