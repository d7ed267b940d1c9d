// orvalis-central-dev: runs the development central account server.
//
//   orvalis-central-dev [--host 127.0.0.1] [--port 5050] [--data DIR]
//                       [--pg-dsn DSN] [--latest-version V] [--download-url URL]
//                       [--admin-password P] [--medico-password P]
//                       [--secretaria-password P] [--bcrypt-cost N]
//
// The first start seeds a demo clinic and prints its accounts with their
// passwords (drawn at random unless given). Later starts print only the
// accounts whose password a flag sets. A password may also come from the
// environment (ORVALIS_DEMO_ADMIN_PASSWORD, ORVALIS_DEMO_MEDICO_PASSWORD,
// ORVALIS_DEMO_SECRETARIA_PASSWORD), which keeps it out of the process list.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "central_dev/central_dev_server.h"

#ifndef ORVALIS_CENTRAL_DEV_VERSION
#define ORVALIS_CENTRAL_DEV_VERSION "0.0.0"
#endif

namespace {

constexpr const char* kUsage =
    "usage: orvalis-central-dev [--host H] [--port N] [--data DIR] [--pg-dsn DSN]\n"
    "       [--latest-version V] [--download-url URL] [--bcrypt-cost N]\n"
    "       [--admin-password P] [--medico-password P] [--secretaria-password P]\n";

int usage(const char* why) {
  std::cerr << "orvalis-central-dev: " << why << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvalis::central_dev;
  std::string host = "127.0.0.1";
  int port = 5050;
  ServerOptions options;
  options.data_dir = "central_dev_data";
  options.latest_version = ORVALIS_CENTRAL_DEV_VERSION;
  DemoPasswords passwords;

  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << "orvalis-central-dev: a development central account server (demos, tests)\n"
                << kUsage
                << "Defaults: --host 127.0.0.1 --port 5050 (0: a free port) --data "
                   "central_dev_data --bcrypt-cost 12.\n"
                   "Passwords may also come from ORVALIS_DEMO_ADMIN_PASSWORD,\n"
                   "ORVALIS_DEMO_MEDICO_PASSWORD and ORVALIS_DEMO_SECRETARIA_PASSWORD.\n";
      return 0;
    }
    if (i + 1 >= argc) return usage(("missing value for " + flag).c_str());
    const std::string value = argv[++i];
    try {
      if (flag == "--host") {
        host = value;
      } else if (flag == "--port") {
        port = std::stoi(value);
      } else if (flag == "--data") {
        options.data_dir = value;
      } else if (flag == "--pg-dsn") {
        std::string error;
        options.db_credentials = parse_pg_dsn(value, &error);
        if (!options.db_credentials) return usage(("--pg-dsn: " + error).c_str());
      } else if (flag == "--latest-version") {
        options.latest_version = value;
      } else if (flag == "--download-url") {
        options.download_url = value;
      } else if (flag == "--bcrypt-cost") {
        options.bcrypt_cost = std::stoi(value);
      } else if (flag == "--admin-password") {
        passwords.admin = value;
      } else if (flag == "--medico-password") {
        passwords.medico = value;
      } else if (flag == "--secretaria-password") {
        passwords.secretaria = value;
      } else {
        return usage(("unknown flag " + flag).c_str());
      }
    } catch (const std::exception&) {
      return usage(("bad value for " + flag).c_str());
    }
  }
  auto from_env = [](std::optional<std::string>& password, const char* name) {
    const char* value = std::getenv(name);
    if (!password && value != nullptr && *value != '\0') password = value;
  };
  from_env(passwords.admin, "ORVALIS_DEMO_ADMIN_PASSWORD");
  from_env(passwords.medico, "ORVALIS_DEMO_MEDICO_PASSWORD");
  from_env(passwords.secretaria, "ORVALIS_DEMO_SECRETARIA_PASSWORD");
  if (port < 0 || port > 65535) return usage("--port out of range");
  if (options.bcrypt_cost < 4 || options.bcrypt_cost > 31) return usage("--bcrypt-cost 4..31");

  // SIGINT/SIGTERM end the server cleanly: a waiting thread stops it.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    CentralDevServer server(options);
    const std::vector<DemoAccount> seeded = server.store().seed_demo(passwords);
    const int bound = server.bind(host, port);
    if (bound < 0) {
      std::cerr << "orvalis-central-dev: cannot listen on " << host << ':' << port << "\n";
      return 1;
    }
    std::cout << "orvalis-central-dev en http://" << host << ':' << bound
              << " (datos: " << options.data_dir.string() << ")\n";
    if (seeded.empty()) {
      std::cout << "Cuentas demo: " << kDemoAdmin << ", " << kDemoMedico << ", " << kDemoSecretaria
                << " (contraseñas mostradas en el primer arranque)\n";
    }
    for (const DemoAccount& a : seeded) {
      std::cout << "  " << a.role << ": " << a.email << "  contraseña: " << a.password << "\n";
    }
    std::cout << std::flush;

    std::thread waiter([&server, signals] {
      int sig = 0;
      sigwait(&signals, &sig);
      server.stop();
    });
    const bool ok = server.listen();
    // listen() may also end without a signal; wake the waiter then (the
    // signal is blocked everywhere, so it only ever reaches sigwait).
    kill(getpid(), SIGTERM);
    waiter.join();
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "orvalis-central-dev: " << e.what() << "\n";
    return 1;
  }
}
