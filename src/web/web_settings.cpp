#include "web/web_settings.h"

#include <stdexcept>

namespace orvalis {

WebSettings web_settings_from_config(const Config& config) {
  WebSettings s;
  s.secret_key = config.SECRET_KEY;
  s.session_lifetime = std::chrono::seconds(config.PERMANENT_SESSION_LIFETIME);
  s.cookie_secure = config.SESSION_COOKIE_SECURE;
  s.cookie_http_only = config.SESSION_COOKIE_HTTPONLY;
  s.cookie_same_site = config.SESSION_COOKIE_SAMESITE;
  s.remember_cookie_name = config.REMEMBER_COOKIE_NAME;
  s.max_content_length = static_cast<std::size_t>(config.MAX_CONTENT_LENGTH);
  try {
    s.trusted_proxies = TrustedProxies(config.TRUSTED_PROXIES);
  } catch (const std::invalid_argument& e) {
    throw ConfigError(e.what());
  }
  s.limit_concurrent_requests = !config.is_postgresql();
  s.static_dirs.push_back(config.static_dir());
  return s;
}

}  // namespace orvalis
