/*
 * Decides who a request belongs to and whether that user may reach a route. login_user puts the
 * identifier and sign-in time in the session and, on request, in an encrypted cookie;
 * load_current_user reads them back, compares the time with the user's recorded sign-out, and
 * rebuilds the User from the session's other keys. logout_user records the sign-out and removes
 * what login_user stored. The guards wrap a handler and consult the context's current user before
 * running it.
 */
#include "web/auth.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include "web/http_util.h"
#include "web/request_context.h"
#include "web/session_keys.h"

namespace orvalis {
namespace {

std::optional<std::string> optional_text(const Session& session, std::string_view key) {
  return session.get_string(key);
}

// Check 1 of every guard.
bool refuse_anonymous(RequestContext& ctx) {
  if (ctx.current_user()) return false;
  ctx.flash("Debe iniciar sesión para acceder", "warning");
  ctx.redirect_to(kLoginView);
  return true;
}

std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The remember cookie holds the user's identifier and, after a newline
// (never part of a user name), when the sign-in happened. A cookie without
// the time was made before sign-outs were recorded: time 0.
std::string remember_payload(std::string_view user_id, std::int64_t signed_in_at) {
  // For user "ana" signed in at 1700000000000 the payload is "ana", a newline, then
  // "1700000000000".
  return std::string(user_id) + '\n' + std::to_string(signed_in_at);
}

std::pair<std::string, std::int64_t> read_remember_payload(std::string_view payload) {
  const auto nl = payload.rfind('\n');
  if (nl == std::string_view::npos) return {std::string(payload), 0};
  std::int64_t at = 0;
  const std::string_view digits = payload.substr(nl + 1);
  // The result is not checked: when no number can be read, at stays 0, the same as for a cookie
  // without a time.
  std::from_chars(digits.data(), digits.data() + digits.size(), at);
  return {std::string(payload.substr(0, nl)), at};
}

}  // namespace

// Members are initialised in the order the class declares them, so id, is_admin and display_name
// may read username and role, which are already set. Moving those fields in the class would make
// them read uninitialised members.
User::User(std::string name, std::string role_text, bool enabled,
           std::optional<std::string> assigned_doctor, std::string notas, std::string clinic,
           std::optional<std::string> room)
    : username(std::move(name)),
      id(username),
      role(std::move(role_text)),
      is_admin(role == "admin"),
      activo(enabled),
      medico_asignado(std::move(assigned_doctor)),
      display_name(notas.empty() ? username : std::move(notas)),
      clinica_id(std::move(clinic)),
      consultorio(std::move(room)) {}

bool User::tiene_rol(std::initializer_list<std::string_view> roles) const {
  return std::any_of(roles.begin(), roles.end(), [&](std::string_view r) { return r == role; });
}

std::optional<User> load_user(std::string_view username, const Session& session) {
  // This tests that the key is present, not its value, so a role that is not text still yields a
  // User, with an empty role.
  if (!session.contains(session_keys::kRole)) return std::nullopt;
  // An empty display name is passed as notas, which makes the constructor fall back to the
  // username.
  return User(std::string(username), session.get_string(session_keys::kRole).value_or(""), true,
              optional_text(session, session_keys::kMedicoAsignado),
              session.get_string(session_keys::kDisplayName).value_or(""),
              session.get_string(session_keys::kActiveClinicaId).value_or("default"),
              optional_text(session, session_keys::kConsultorio));
}

// The settings are held by reference, so they must outlive the manager, just as validity must.
LoginManager::LoginManager(const WebSettings& settings, const SessionValidity* validity)
    : settings_(settings),
      validity_(validity),
      remember_key_(derive_fernet_key(settings.secret_key, "remember cookie")) {}

std::optional<User> LoginManager::load_current_user(RequestContext& ctx) const {
  Session& session = ctx.session();
  std::optional<std::string> user_id = session.get_string(session_keys::kUserId);
  if (!user_id) {
    // The remember cookie only names the user; load_user still needs the
    // session's keys, so it never restores a sign-in on its own.
    const std::string cookies = ctx.header("Cookie");
    for (const auto& [name, value] : parse_cookie_header(cookies)) {
      // An empty value is what logout_user sends to clear the cookie, so it is passed over.
      if (name != settings_.remember_cookie_name || value.empty()) continue;
      const auto payload = remember_key_.decrypt(
          value, static_cast<std::uint64_t>(settings_.remember_lifetime.count()), unix_now());
      if (payload) {
        // The identity is copied into the session, where later requests find it without the
        // cookie. It is marked as not fresh, and keeps the original sign-in time rather than the
        // current one, so that the sign-out check below still applies to an old cookie.
        auto [id, signed_in_at] = read_remember_payload(*payload);
        user_id = std::move(id);
        session.set(session_keys::kUserId, *user_id);
        session.set(session_keys::kFresh, false);
        session.set(session_keys::kSignedInAt, signed_in_at);
      }
      // Only the first non-empty cookie of this name is tried, even when it does not decrypt.
      break;
    }
  }
  if (!user_id) return std::nullopt;
  if (validity_) {
    if (const auto valid_from = validity_->valid_from(*user_id)) {
      const nlohmann::json* at = session.find(session_keys::kSignedInAt);
      // A missing or non-integer time counts as 0, older than any positive limit.
      const std::int64_t signed_in_at = at && at->is_number_integer() ? at->get<std::int64_t>() : 0;
      // The comparison is strict: with a limit of 5000, a sign-in at 4999 is refused and one at
      // 5000 is kept.
      if (signed_in_at < *valid_from) {
        session.clear();
        return std::nullopt;
      }
    }
  }
  return load_user(*user_id, session);
}

// The role is not stored here. The caller must write that session key itself, or load_user will
// find no user on the next request.
void LoginManager::login_user(RequestContext& ctx, const User& user, bool remember) const {
  Session& session = ctx.session();
  // One reading of the clock serves both the session and the cookie, so both stand or fall
  // together at the sign-out check.
  const std::int64_t now = unix_now_ms();
  session.set(session_keys::kUserId, user.get_id());
  session.set(session_keys::kFresh, true);
  session.set(session_keys::kSignedInAt, now);
  if (remember) {
    CookieOptions options;
    options.max_age = settings_.remember_lifetime.count();
    options.secure = settings_.cookie_secure;
    options.http_only = true;
    options.same_site = settings_.cookie_same_site;
    ctx.add_cookie(build_set_cookie(settings_.remember_cookie_name,
                                    remember_key_.encrypt(remember_payload(user.get_id(), now)),
                                    options));
  }
}

void LoginManager::logout_user(RequestContext& ctx) const {
  Session& session = ctx.session();
  if (validity_) {
    // The identifier has to be read before the erasures below; without one there is no user whose
    // sign-out could be recorded.
    if (const auto user_id = session.get_string(session_keys::kUserId)) {
      validity_->end_sessions(*user_id, unix_now_ms());
    }
  }
  // Keys such as the role stay behind, but without an identifier load_current_user does not reach
  // load_user.
  session.erase(session_keys::kUserId);
  session.erase(session_keys::kFresh);
  session.erase(session_keys::kSignedInAt);
  CookieOptions options;
  options.expire_now = true;
  options.secure = settings_.cookie_secure;
  options.same_site.clear();
  ctx.add_cookie(build_set_cookie(settings_.remember_cookie_name, "", options));
}

Handler login_required(Handler handler) {
  return [handler = std::move(handler)](RequestContext& ctx) {
    // The user is looked up when the request arrives, not when the route is wrapped.
    if (!ctx.current_user()) {
      ctx.flash(std::string(kLoginMessage), std::string(kLoginMessageCategory));
      ctx.redirect_to(kLoginView, {{"next", ctx.full_path()}});
      return;
    }
    handler(ctx);
  };
}

Handler guard(UserCheck allowed, Refusal refusal, Handler handler) {
  return [allowed = std::move(allowed), refusal = std::move(refusal),
          handler = std::move(handler)](RequestContext& ctx) {
    // This must come first: past it a current user exists, so the dereference below is valid.
    if (refuse_anonymous(ctx)) return;
    if (!allowed(*ctx.current_user())) {
      ctx.flash(refusal.message, refusal.category);
      // The flash is queued before the error page is chosen, and the return keeps the wrapped
      // handler from running.
      ctx.abort(refusal.status);
      return;
    }
    handler(ctx);
  };
}

}  // namespace orvalis
