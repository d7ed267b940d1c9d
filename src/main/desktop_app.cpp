// orvalis: the desktop program. Takes no arguments.
//
// Serves the web application on 127.0.0.1:5001 from a background thread,
// waits until the port accepts connections (25 s at most; the first start of
// a fresh installation can be slow), then shows the root page in a
// maximized WebKitGTK window. Closing the window ends the process, whatever
// else is still running.
//
// Ending: the server thread and the automatic-backup thread are detached
// and never joined. When the window's loop returns, standard output is
// flushed and the process ends through std::quick_exit, which runs no
// destructors, so nothing tears down an App that a request or a backup
// thread is still using. Nothing committed is lost: every database write is
// committed before its request answers (SQLite with synchronous=FULL), and a
// request that is half way through simply never commits.
//
// ORVALIS_PORT (tests and support only) serves on another port; 0 picks a
// free one. The address served is printed on standard output.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

#include "app/app.h"
#include "data/sqlite_process.h"
#include "desktop/desktop_window.h"
#include "desktop/download_paths.h"
#include "desktop/launch_address.h"
#include "desktop/server_wait.h"
#include "shell/config.h"
#include "shell/malloc_arenas.h"
#include "shell/owner_only.h"

namespace {

using orvalis::desktop::kDesktopHost;

// What the server thread tells the window's thread: the bound port, or -1
// when the application could not be built or the port not bound.
using PortPromise = std::promise<int>;

// Runs on the detached server thread for the rest of the process. The App
// lives on this thread's stack while it serves, which it normally still does
// when the process ends (see the header comment); `tasks` outlives it
// because main never returns.
void serve(orvalis::Config config, orvalis::BackgroundTasks& tasks, std::uint16_t port,
           PortPromise bound) {
  bool reported = false;
  try {
    std::unique_ptr<orvalis::App> app = orvalis::create_app(std::move(config), tasks);
    const int bound_port = app->bind(kDesktopHost, port);
    if (bound_port < 0) {
      std::cout << "No se pudo abrir el puerto " << port << " en " << kDesktopHost
                << " (¿ya hay otra copia de Orvalis abierta?)." << std::endl;
      reported = true;
      bound.set_value(-1);
      return;
    }
    std::cout << "Orvalis en " << orvalis::desktop::root_url(static_cast<std::uint16_t>(bound_port))
              << std::endl;
    reported = true;
    bound.set_value(bound_port);
    if (!app->listen()) std::cout << "El servidor local dejó de atender." << std::endl;
  } catch (const std::exception& e) {
    std::cout << "Error del servidor local: " << e.what() << std::endl;
    if (!reported) bound.set_value(-1);
  }
}

[[noreturn]] void end_process(int status) {
  std::cout.flush();
  std::fflush(nullptr);
  std::quick_exit(status);
}

}  // namespace

int main() {
  orvalis::limitar_arenas_de_memoria();
  orvalis::configurar_sqlite_del_proceso();
  // Clinical records and accounts are the user's alone, from the first file.
  orvalis::create_files_owner_only();
  namespace desktop = orvalis::desktop;

  orvalis::Config config;
  try {
    config = orvalis::load_config();
  } catch (const std::exception& e) {
    std::cerr << "Error de configuración: " << e.what() << std::endl;
    return 1;
  }

  const desktop::PortChoice choice = desktop::choose_port(std::getenv(desktop::kPortVariable));
  if (!choice.warning.empty()) std::cout << choice.warning << std::endl;

  // Owned by main, which never returns from here on (end_process).
  orvalis::BackgroundTasks tasks;
  PortPromise bound;
  const std::shared_future<int> bound_port = bound.get_future().share();
  const std::filesystem::path cookie_file = config.DATA_DIR / "escritorio" / "cookies.sqlite";
  std::thread(serve, std::move(config), std::ref(tasks), choice.port, std::move(bound)).detach();

  // The fixed port is waited for as it is, from the first moment; only a
  // free port chosen by the system has to be learnt from the thread first.
  const desktop::ServerWaitLimits limits;
  std::uint16_t port = choice.port;
  bool port_known = port != 0;
  if (!port_known && bound_port.wait_for(limits.total) == std::future_status::ready) {
    const int value = bound_port.get();
    port_known = value > 0;
    if (port_known) port = static_cast<std::uint16_t>(value);
  }
  // A server thread that has already given up will not start listening.
  const auto server_gave_up = [&bound_port] {
    return bound_port.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
           bound_port.get() < 0;
  };
  if (port_known) {
    (void)desktop::wait_for_server_or_warn(kDesktopHost, port, std::cout, limits, server_gave_up);
  } else {
    std::cout << desktop::kServerNotReadyWarning << std::endl;
  }

  desktop::WindowOptions window;
  window.url = desktop::root_url(port != 0 ? port : desktop::kDesktopPort);
  window.download_dir = desktop::user_download_dir();
  window.cookie_file = cookie_file;
  end_process(desktop::run_desktop_window(window));
}
