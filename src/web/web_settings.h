// The web layer's settings, taken once from the Config at start-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/config.h"
#include "web/trusted_proxies.h"

namespace orvalis {

struct WebSettings {
  std::string secret_key;  // SECRET_KEY: the session and remember cookie keys derive from it
  std::chrono::seconds session_lifetime{8 * 3600};
  bool cookie_secure = false;  // SESSION_COOKIE_SECURE, for every cookie we set
  bool cookie_http_only = true;
  std::string cookie_same_site = "Lax";
  std::string remember_cookie_name = "remember_token";
  std::chrono::seconds remember_lifetime{365 * 24 * 3600};
  std::size_t max_content_length = 16 * 1024 * 1024;  // bytes; larger bodies answer 413
  // TRUSTED_PROXIES: the peers whose forwarded headers count.
  TrustedProxies trusted_proxies{"127.0.0.1,::1"};

  // Folders served under /static, searched in order.
  std::vector<std::filesystem::path> static_dirs;

  // Request threads: one serves one request at a time (idle connections
  // hold none), and a handler that waits on a slow peer (SSH, the central
  // server) holds one for seconds, so there are many more threads than cores.
  std::size_t threads = 128;
  // Whether requests are answered a few at a time (one per core) while
  // they are long (see ConnectionLimits::concurrent_requests). Off on
  // PostgreSQL: there a request spends much of its time waiting on the
  // database server, and the cores would idle meanwhile.
  bool limit_concurrent_requests = true;
  std::size_t keep_alive_max_requests = 100;
  // A request's head and body must arrive within this time of its first byte.
  std::chrono::milliseconds request_deadline{10'000};
  // Open connections from one peer address (trusted proxies excepted).
  std::size_t max_connections_per_client = 64;
};

// The settings of `config`: SECRET_KEY, PERMANENT_SESSION_LIFETIME,
// SESSION_COOKIE_*, REMEMBER_COOKIE_NAME, MAX_CONTENT_LENGTH,
// TRUSTED_PROXIES and the static folder of the running mode. Throws
// ConfigError for a TRUSTED_PROXIES entry that is not an IP address.
WebSettings web_settings_from_config(const Config& config);

}  // namespace orvalis
