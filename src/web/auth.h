// The signed-in user and the access guards.
//
// The signed-in user lives entirely in the session: sign-in writes a fixed
// set of keys (`role`, `active_clinica_id`, `display_name`, ...) and every
// request rebuilds the User from them with load_user, without reading any
// store. The LoginManager keeps the user's identifier in the session and
// in the remember cookie. Guards wrap route handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/fernet.h"
#include "web/router.h"
#include "web/session.h"
#include "web/session_keys.h"
#include "web/web_settings.h"

namespace orvalis {

inline constexpr std::string_view kLoginView = "auth.login";
inline constexpr std::string_view kLoginMessage = "Por favor inicie sesión para acceder";
inline constexpr std::string_view kLoginMessageCategory = "message";

class User {
 public:
  // `id` equals `username`; `is_admin` is fixed here (role "admin");
  // `display_name` is `notas` unless that is empty, then `username`.
  explicit User(std::string username, std::string role = "medico", bool activo = true,
                std::optional<std::string> medico_asignado = std::nullopt, std::string notas = "",
                std::string clinica_id = "default",
                std::optional<std::string> consultorio = std::nullopt);

  std::string username;
  std::string id;
  std::string role;
  bool is_admin;
  bool activo;
  std::optional<std::string> medico_asignado;
  std::string display_name;
  std::string clinica_id;
  std::optional<std::string> consultorio;

  // Every User is signed in, active and not anonymous.
  bool is_authenticated() const { return true; }
  bool is_active() const { return true; }
  bool is_anonymous() const { return false; }
  const std::string& get_id() const { return username; }

  // True when `role` equals one of `roles` exactly (case-sensitive); false
  // for no roles.
  bool tiene_rol(std::initializer_list<std::string_view> roles) const;
  template <typename... R>
  bool tiene_rol(const R&... roles) const {
    return tiene_rol({std::string_view(roles)...});
  }
};

// The user loader: no user when the session has no `role` key; otherwise a
// User for `username` with `role`, `medico_asignado`, `display_name` (as
// notas), `active_clinica_id` (as clinica_id, default "default") and
// `consultorio` from the session. A null or non-text role gives role "",
// which no guard accepts.
std::optional<User> load_user(std::string_view username, const Session& session);

// Where sign-outs are recorded, so that signing out ends the session on the
// server: a session cookie (or remember cookie) copied before a user's last
// sign-out no longer signs anyone in. Implemented over the account store;
// must be safe to call from every request thread.
class SessionValidity {
 public:
  virtual ~SessionValidity() = default;
  // The time (unix milliseconds) from which `username`'s sessions count;
  // nullopt when every session counts.
  virtual std::optional<std::int64_t> valid_from(std::string_view username) const = 0;
  // Ends every session of `username` signed in before `now_ms`.
  virtual void end_sessions(std::string_view username, std::int64_t now_ms) const = 0;
};

class RequestContext;

// The sign-in manager: which user a request carries, and signing in and out.
// Immutable after construction; safe to share between threads.
class LoginManager {
 public:
  // `validity` (may be null: sign-out then ends only the client's copy)
  // must outlive the manager.
  explicit LoginManager(const WebSettings& settings, const SessionValidity* validity = nullptr);

  // The user of this request: the identifier from the session (or, when the
  // session has none, from a valid remember cookie), passed to load_user.
  // A session or remember cookie signed in before the user's last sign-out
  // is anonymous, and the session is emptied (its cookie dropped).
  std::optional<User> load_current_user(RequestContext& ctx) const;

  // Stores the user's identifier in the session; with `remember`, also sets
  // the remember cookie on the answer.
  void login_user(RequestContext& ctx, const User& user, bool remember = true) const;
  // Records the sign-out (every earlier session of the user ends), removes
  // the identifier from the session and clears the remember cookie (empty
  // value, expired at time 0, path "/"). The program's own session keys
  // are the caller's to remove.
  void logout_user(RequestContext& ctx) const;

  const std::string& remember_cookie_name() const { return settings_.remember_cookie_name; }

 private:
  const WebSettings& settings_;
  const SessionValidity* validity_;
  Fernet remember_key_;
};

// Guards. Each returns a handler that runs `handler` only when its checks pass.

// Anonymous: flash "Por favor inicie sesión para acceder" (category
// `message`) and redirect to auth.login with `next` = the requested address.
Handler login_required(Handler handler);

// Whether a signed-in user may use a route, and what the others get.
using UserCheck = std::function<bool(const User&)>;
struct Refusal {
  std::string message;              // flashed
  std::string category = "danger";  // of the flash
  int status = 403;                 // the error page answered
};

// The one access guard: anonymous → flash "Debe iniciar sesión para
// acceder" (`warning`) and redirect to auth.login, no `next`; a user for
// whom `allowed` is false → flash `refusal` and its error page; otherwise
// `handler`. The named guards of the roles are built on it
// (accounts/role_guards.h).
Handler guard(UserCheck allowed, Refusal refusal, Handler handler);

}  // namespace orvalis
