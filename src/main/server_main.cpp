// orvalis-server: the headless program for hosted use (behind a reverse
// proxy). Usage: orvalis-server [--host H] [--port P], defaults 127.0.0.1
// and 5001 (port 0 picks a free port). Prints the address it serves and
// stops cleanly on SIGINT or SIGTERM. SIGUSR1 starts the automatic backup
// sweep now (`systemctl kill -s USR1 orvalis-server@1`); with several
// servers on one PostgreSQL database, a server that finds another one
// sweeping logs that it skips.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "data/sqlite_process.h"
#include "shell/config.h"
#include "shell/owner_only.h"

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 5001;
};

void usage() { std::cerr << "uso: orvalis-server [--host H] [--port P]\n"; }

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    std::string_view name = arg;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if ((arg == "--host" || arg == "--port") && i + 1 < argc) {
      value = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      return std::nullopt;
    }
    if (name == "--host" && !value.empty()) {
      options.host = std::string(value);
    } else if (name == "--port") {
      int port = -1;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc{} || end != value.data() + value.size() || port < 0 || port > 65535) {
        std::cerr << "puerto inválido: " << value << "\n";
        return std::nullopt;
      }
      options.port = port;
    } else {
      std::cerr << "opción desconocida: " << arg << "\n";
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  orvalis::configurar_sqlite_del_proceso();
  // Clinical records and accounts are the user's alone, from the first file.
  orvalis::create_files_owner_only();
  const auto options = parse_options(argc, argv);
  if (!options) {
    usage();
    return 2;
  }

  // SIGINT, SIGTERM and SIGUSR1 are taken by one waiting thread (sigwait),
  // so no handler runs in signal context and no global state is needed.
  // They are blocked before any other thread starts, so every thread
  // inherits that.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    orvalis::BackgroundTasks tasks;
    auto app = orvalis::create_app(orvalis::load_config(), tasks);
    const int port = app->bind(options->host, options->port);
    if (port < 0) {
      std::cerr << "No se pudo abrir " << options->host << ":" << options->port << "\n";
      return 1;
    }
    std::cout << "Orvalis sirviendo en http://" << options->host << ":" << port << "/" << std::endl;

    std::atomic<bool> signalled{false};
    std::thread waiter([&] {
      int sig = 0;
      while (sigwait(&signals, &sig) == 0 && sig == SIGUSR1) tasks.sweep_backups_now();
      signalled = true;
      app->stop();
    });
    const bool ok = app->listen();
    if (!signalled) pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    std::cout << "Orvalis detenido." << std::endl;
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "Error al iniciar: " << e.what() << "\n";
    return 1;
  }
}
