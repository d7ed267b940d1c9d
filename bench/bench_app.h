// An App for benchmarks that drive whole requests without sockets: built on
// a throwaway data folder (removed on destruction) with a fixed SECRET_KEY,
// plus the session cookie of a signed-in doctor of clinic "1".
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "shell/config.h"
#include "web/session_keys.h"

namespace orvalis::bench {

class BenchApp {
 public:
  // `name` tells the folder apart: /tmp/orvalis-bench-<name>-XXXXXX.
  BenchApp(const std::string& name, const std::string& medico) {
    std::string tmpl = "/tmp/orvalis-bench-" + name + "-XXXXXX";
    data_dir_ = mkdtemp(tmpl.data());
    const EnvLookup base = process_env();
    app_ =
        create_app(load_config(detect_running_mode(),
                               [this, base](const std::string& var) -> std::optional<std::string> {
                                 if (var == "ORVALIS_DATA_DIR") return data_dir_;
                                 if (var == "SECRET_KEY") return std::string("clave");
                                 return base(var);
                               }),
                   tasks_);
    Session s;
    s.set(session_keys::kUserId, medico);
    s.set("role", "medico");
    s.set("active_clinica_id", "1");
    cookie_ = std::string(kSessionCookieName) + "=" + app_->sessions().encode(s);
  }
  ~BenchApp() {
    app_.reset();
    std::filesystem::remove_all(data_dir_);
  }
  BenchApp(const BenchApp&) = delete;
  BenchApp& operator=(const BenchApp&) = delete;

  App& app() { return *app_; }
  // "Cookie" header value of the doctor's session.
  const std::string& cookie() const { return cookie_; }

 private:
  std::string data_dir_;
  BackgroundTasks tasks_;
  std::unique_ptr<App> app_;
  std::string cookie_;
};

}  // namespace orvalis::bench
