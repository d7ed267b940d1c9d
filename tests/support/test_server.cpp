#include "support/test_server.h"

#include <atomic>
#include <random>
#include <stdexcept>

namespace orvalis::testing {

TempDir::TempDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("orvalis-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = std::move(candidate);
      return;
    }
  }
  throw std::runtime_error("no se pudo crear una carpeta temporal");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Config test_config(const std::filesystem::path& data_dir,
                   const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars = {
      {"SECRET_KEY", kTestSecretKey},
      {"ORVALIS_DATA_DIR", data_dir.string()},
      {"HOME", data_dir.string()},
  };
  for (const auto& [k, v] : env) vars[k] = v;
  RunningMode mode;
  mode.installed = false;
  mode.program_dir = ORVALIS_SOURCE_DIR;
  return load_config(mode, [vars](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

TestServer::TestServer(Setup setup, std::map<std::string, std::string> env) {
  app_ = create_app(test_config(data_dir_.path(), env), tasks_);
  if (setup) setup(*app_);
  port_ = app_->bind("127.0.0.1", 0);
  if (port_ < 0) throw std::runtime_error("no se pudo abrir un puerto de prueba");
  thread_ = std::thread([this] { app_->listen(); });
}

TestServer::~TestServer() {
  app_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace orvalis::testing
