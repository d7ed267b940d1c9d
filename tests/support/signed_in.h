// Signs a test client in without a central account server: writes the
// session cookie that sign-in would leave (the user identifier and the
// user's session keys), sealed with the server's own session codec.
#pragma once

#include <map>
#include <string>

#include "app/app.h"
#include "support/http_client.h"
#include "web/auth.h"
#include "web/session.h"
#include "web/session_keys.h"

namespace orvalis::testing {

// `keys` adds or overrides session keys (db_url, consultorio, ...).
inline void sign_in_as(HttpClient& client, const App& app, const std::string& username,
                       const std::string& role, const std::string& clinica_id = "1",
                       const std::map<std::string, std::string>& keys = {}) {
  Session s;
  s.set(session_keys::kUserId, username);
  s.set(session_keys::kFresh, true);
  s.set("role", role);
  s.set("display_name", username);
  s.set("is_admin", role == "admin");
  s.set("active_clinica_id", clinica_id);
  s.set("active_clinica_nombre", "Clínica de prueba");
  for (const auto& [k, v] : keys) s.set(k, v);
  client.set_cookie(std::string(kSessionCookieName), app.sessions().encode(s));
}

}  // namespace orvalis::testing
