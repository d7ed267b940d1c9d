// The server that scripts/bench_web loads with wrk. Through the web layer:
// a plain page (fixed bytes), the same behind login_required +
// role_required with a signed-in session, and a page rendered in the
// layout, anonymous and signed in (the whole App, page-wide values
// included). In the same process, a bare cpp-httplib handler answering the
// same fixed bytes with the same thread pool.
//
// Prints one line per address and the session cookie of a signed-in doctor:
//   PLAIN http://127.0.0.1:P/bench/plain
//   GUARDED http://127.0.0.1:P/bench/guarded
//   PAGE http://127.0.0.1:P/bench/page
//   PAGE_SIGNED_IN http://127.0.0.1:P/bench/page_signed_in
//   BARE http://127.0.0.1:Q/bench/bare
//   COOKIE session=...
// then serves until stdin closes or a line is read.
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "accounts/role_guards.h"
#include "app/app.h"
#include "data/sqlite_process.h"
#include "shell/config.h"
#include "web/session_keys.h"
#include "web/thread_pool.h"

namespace {

// The bare server with the same listen backlog as ours (the library's own
// 5 drops SYNs of wrk's connection burst), so the figures compare request
// handling only.
class BareServer : public httplib::Server {
 public:
  void widen_backlog() { ::listen(svr_sock_.load(), SOMAXCONN); }
};

nlohmann::json page_data() {
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 1; i <= 10; ++i) {
    rows.push_back({{"nombre", "Paciente " + std::to_string(i)},
                    {"fecha", "2026-03-0" + std::to_string(i % 9 + 1)}});
  }
  // The rows move in: an initializer list would copy them whole.
  nlohmann::json page = {
      {"titulo", "Prueba de carga"}, {"codigo", "200"}, {"mensaje", "Página de prueba"}};
  page["filas"] = std::move(rows);
  return page;
}

}  // namespace

int main() {
  // The process settings orvalis-server makes first.
  orvalis::configurar_sqlite_del_proceso();
  char tmpl[] = "/tmp/orvalis-bench-XXXXXX";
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
  orvalis::RouteGroup& g = app->router().group("bench", "/bench");
  const auto rendered = [](orvalis::RequestContext& ctx) { ctx.render("error.html", page_data()); };
  g.get("/page", "page", rendered);
  g.get("/page_signed_in", "page_signed_in",
        orvalis::login_required(orvalis::role_required({"medico"}, rendered)));

  // The anonymous rendered page's bytes, answered as they are by the plain
  // and guarded routes and by the bare handler, so those three differ only
  // in the layer's own work (routing, session, guards, headers).
  std::string plain_body;
  {
    httplib::Request req;
    req.method = "GET";
    req.target = "/bench/page";
    req.path = "/bench/page";
    req.remote_addr = "127.0.0.1";
    httplib::Response res;
    app->server().handle(req, res, nullptr);
    plain_body = res.body;
  }
  const auto fixed = [&plain_body](orvalis::RequestContext& ctx) { ctx.html(plain_body); };
  g.get("/plain", "plain", fixed);
  g.get("/guarded", "guarded", orvalis::login_required(orvalis::role_required({"medico"}, fixed)));

  BareServer bare;
  const std::size_t threads = app->web_settings().threads;
  bare.new_task_queue = [threads] { return new orvalis::BoundedThreadPool(threads, 1024); };
  bare.set_tcp_nodelay(true);
  bare.set_keep_alive_max_count(app->web_settings().keep_alive_max_requests);
  bare.Get("/bench/bare", [&plain_body](const httplib::Request&, httplib::Response& res) {
    res.set_content(plain_body, "text/html; charset=utf-8");
  });

  const int port = app->bind("127.0.0.1", 0);
  const int bare_port = bare.bind_to_any_port("127.0.0.1");
  if (port < 0 || bare_port < 0) return 1;
  bare.widen_backlog();

  orvalis::Session session;
  session.set(orvalis::session_keys::kUserId, "doctora@example.com");
  session.set(orvalis::session_keys::kFresh, true);
  session.set("role", "medico");
  session.set("display_name", "Dra. Prueba");
  session.set("active_clinica_id", "1");
  session.set("active_clinica_nombre", "Clínica de prueba");

  const std::string base_url = "http://127.0.0.1:" + std::to_string(port);
  std::cout << "PLAIN " << base_url << "/bench/plain\n"
            << "GUARDED " << base_url << "/bench/guarded\n"
            << "PAGE " << base_url << "/bench/page\n"
            << "PAGE_SIGNED_IN " << base_url << "/bench/page_signed_in\n"
            << "BARE http://127.0.0.1:" << bare_port << "/bench/bare\n"
            << "COOKIE " << orvalis::kSessionCookieName << "=" << app->sessions().encode(session)
            << std::endl;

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
