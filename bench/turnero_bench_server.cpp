// The server that scripts/bench_turnero loads with wrk: the appointment
// desk of a clinic with 10 doctors and 40 appointments each on one day, and
// in the same process a bare cpp-httplib handler answering the slot list's
// bytes with the same thread pool.
//
// Prints one line per address and the session cookies to use:
//   DESK_ONE http://127.0.0.1:P/turnero?...       one doctor's day (a receptionist
//                                                 assigned to doctor 1)
//   DESK_CLINIC http://127.0.0.1:P/turnero?...    the whole clinic (an administrator)
//   SLOTS http://127.0.0.1:P/api/turnos/slots_disponibles?...
//   BARE http://127.0.0.1:Q/bench/bare
//   COOKIE_ONE session=...
//   COOKIE_CLINIC session=...
// then serves until stdin closes or a line is read.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "clinical/agenda.h"
#include "data/sqlite_process.h"
#include "shell/config.h"
#include "shell/local_clock.h"
#include "web/session_keys.h"
#include "web/thread_pool.h"

namespace {

using namespace orvalis;

constexpr int kMedicos = 10;
constexpr int kTurnos = 40;

class BareServer : public httplib::Server {
 public:
  void widen_backlog() { ::listen(svr_sock_.load(), SOMAXCONN); }
};

std::string medico(int i) { return "medico" + std::to_string(i) + "@clinica.test"; }

void seed(App& app, const std::string& fecha) {
  // Local doctors: the doctor list of a desk signed in without the central
  // server.
  for (int m = 1; m <= kMedicos; ++m) {
    (void)app.auth_service().crear_usuario(medico(m), "clave-de-carga", "medico",
                                           "Dr. Carga " + std::to_string(m), std::nullopt, "1");
  }
  const DbTarget target = DbTarget::for_request(std::nullopt, "1");
  app.clinical_db().get_connection(target, [&](CompatConnection& conn) {
    std::vector<DbParams> rows;
    for (int m = 1; m <= kMedicos; ++m) {
      for (int t = 0; t < kTurnos; ++t) {
        const int minutos = 8 * 60 + t * 15;
        char hora[8];
        std::snprintf(hora, sizeof hora, "%02d:%02d", minutos / 60, minutos % 60);
        rows.push_back({"Paciente " + std::to_string(m) + "-" + std::to_string(t) + " Ñúñez",
                        "3000" + std::to_string(t), "11-4000-0000", "p@correo.test", fecha,
                        std::string(hora), "Control de rutina",
                        t % 7 == 0 ? "cancelado" : "pendiente", "verde", medico(m), "",
                        "recepcion@clinica.test"});
      }
    }
    conn.cursor().executemany(
        "INSERT INTO turnos (paciente_nombre, paciente_dni, paciente_telefono, paciente_email, "
        "fecha, hora, motivo, estado, tipo_consulta, medico, observaciones, created_by) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        rows);
  });
}

std::string cookie(App& app, const std::string& user, const std::string& role,
                   const std::optional<std::string>& asignado) {
  Session s;
  s.set(session_keys::kUserId, user);
  s.set(session_keys::kFresh, true);
  s.set(session_keys::kRole, role);
  s.set(session_keys::kDisplayName, user);
  s.set(session_keys::kIsAdmin, role == "admin");
  s.set(session_keys::kActiveClinicaId, "1");
  s.set(session_keys::kActiveClinicaNombre, "Clínica de carga");
  if (asignado) s.set(session_keys::kMedicoAsignado, *asignado);
  return std::string(kSessionCookieName) + "=" + app.sessions().encode(s);
}

}  // namespace

int main() {
  // The process settings orvalis-server makes first.
  orvalis::configurar_sqlite_del_proceso();
  char tmpl[] = "/tmp/orvalis-bench-turnero-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return 1;
  const std::string data_dir = dir;
  const EnvLookup base = process_env();
  Config config = load_config(detect_running_mode(),
                              [&](const std::string& name) -> std::optional<std::string> {
                                if (name == "ORVALIS_DATA_DIR") return data_dir;
                                if (name == "SECRET_KEY")
                                  return std::string("clave-de-la-prueba-de-carga");
                                return base(name);
                              });

  BackgroundTasks tasks;
  auto app = create_app(std::move(config), tasks);
  // Tomorrow: every slot of the day lists as free or busy whatever the
  // time of the run.
  const std::string fecha = sumar_dias(local_date(), 1);
  seed(*app, fecha);
  const std::string cookie_one = cookie(*app, "recepcion@clinica.test", "secretaria", medico(1));
  const std::string cookie_clinic = cookie(*app, "admin@clinica.test", "admin", std::nullopt);
  const std::string desk = "/turnero?fecha_desde=" + fecha + "&fecha_hasta=" + fecha;
  const std::string slots =
      "/api/turnos/slots_disponibles?fecha=" + fecha + "&medico=" + "medico1%40clinica.test";

  // The slot list's bytes, for the bare handler.
  std::string slots_body;
  {
    httplib::Request req;
    req.method = "GET";
    req.target = slots;
    req.path = "/api/turnos/slots_disponibles";
    req.params.emplace("fecha", fecha);
    req.params.emplace("medico", medico(1));
    req.remote_addr = "127.0.0.1";
    req.headers.emplace("Cookie", cookie_one);
    httplib::Response res;
    app->server().handle(req, res, nullptr);
    slots_body = res.body;
    if (res.status != 200) {
      std::cerr << "slot list: status " << res.status << "\n";
      return 1;
    }
  }

  BareServer bare;
  const std::size_t threads = app->web_settings().threads;
  bare.new_task_queue = [threads] { return new BoundedThreadPool(threads, 1024); };
  bare.set_tcp_nodelay(true);
  bare.set_keep_alive_max_count(app->web_settings().keep_alive_max_requests);
  bare.Get("/bench/bare", [&slots_body](const httplib::Request&, httplib::Response& res) {
    res.set_content(slots_body, "application/json");
  });

  const int port = app->bind("127.0.0.1", 0);
  const int bare_port = bare.bind_to_any_port("127.0.0.1");
  if (port < 0 || bare_port < 0) return 1;
  bare.widen_backlog();

  const std::string base_url = "http://127.0.0.1:" + std::to_string(port);
  std::cout << "DESK_ONE " << base_url << desk << "\n"
            << "DESK_CLINIC " << base_url << desk << "\n"
            << "SLOTS " << base_url << slots << "\n"
            << "BARE http://127.0.0.1:" << bare_port << "/bench/bare\n"
            << "COOKIE_ONE " << cookie_one << "\n"
            << "COOKIE_CLINIC " << cookie_clinic << std::endl;

  std::thread web([&] { app->listen(); });
  std::thread raw([&] { bare.listen_after_bind(); });
  std::string line;
  std::getline(std::cin, line);
  app->stop();
  bare.stop();
  web.join();
  raw.join();
  std::filesystem::remove_all(data_dir);
  return 0;
}
