/*
 * Builds an isolated Config from a map of variables and runs an App with it on a background
 * thread. The constructor creates the app, applies the setup, binds and only then starts
 * listening; the destructor reverses this.
 */
#include "support/test_server.h"

#include <atomic>
#include <random>
#include <stdexcept>

namespace orvalis::testing {

Config test_config(const std::filesystem::path& data_dir,
                   const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars = {
      {"SECRET_KEY", kTestSecretKey},
      {"ORVALIS_DATA_DIR", data_dir.string()},
      {"HOME", data_dir.string()},
  };
  // Applied last, so the caller's values replace the defaults above.
  for (const auto& [k, v] : env) vars[k] = v;
  RunningMode mode;
  mode.installed = false;
  mode.program_dir = ORVALIS_SOURCE_DIR;
  // The lookup owns its copy of vars; names outside the map read as unset.
  return load_config(mode, [vars](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

TestServer::TestServer(Setup setup, std::map<std::string, std::string> env) {
  app_ = create_app(test_config(data_dir_.path(), env), tasks_);
  if (setup) setup(*app_);
  // Binding before the thread starts means port_ is final when the constructor returns.
  port_ = app_->bind("127.0.0.1", 0);
  if (port_ < 0) throw std::runtime_error("no se pudo abrir un puerto de prueba");
  thread_ = std::thread([this] { app_->listen(); });
}

TestServer::~TestServer() {
  // stop() has to come before join(), which waits for listen() to return.
  app_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace orvalis::testing
