// A real Orvalis server for integration tests: create_app on a temporary
// data directory, bound to 127.0.0.1 on a free port, served on a background
// thread until the TestServer is destroyed.
//
//   orvalis::testing::TestServer server([](orvalis::App& app) {
//     app.router().group("prueba").get("/p", "p", handler);   // extra routes
//   });
//   auto client = server.client();
//   auto res = client.get("/iniciosesion");
//
// The Config comes from load_config with a fixed SECRET_KEY and only the
// environment given in `env` (the process environment is not read), so
// tests do not depend on the machine's settings.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "shell/config.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace orvalis::testing {

inline constexpr const char* kTestSecretKey = "clave-de-prueba-para-las-sesiones";

// The development tree's Config for `data_dir`: SECRET_KEY kTestSecretKey,
// ORVALIS_DATA_DIR `data_dir`, then `env` (which may override both).
Config test_config(const std::filesystem::path& data_dir,
                   const std::map<std::string, std::string>& env = {});

class TestServer {
 public:
  using Setup = std::function<void(App&)>;

  // `setup` runs after create_app and before serving (add routes there).
  explicit TestServer(Setup setup = {}, std::map<std::string, std::string> env = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  App& app() { return *app_; }
  BackgroundTasks& tasks() { return tasks_; }
  const std::filesystem::path& data_dir() const { return data_dir_.path(); }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  HttpClient client() const { return HttpClient("127.0.0.1", port_); }

 private:
  TempDir data_dir_;
  BackgroundTasks tasks_;
  std::unique_ptr<App> app_;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace orvalis::testing
