/*
 * Takes a visitor from the entrance through sign-in to a landing page chosen by role, and later
 * changes or ends that session. Sign-in runs in stages: the central server accepts the
 * credentials, the grant it returns is cached locally, and only then are the login and the session
 * keys written. Switching clinics rewrites part of those same keys, so the active clinic changes
 * without a new sign-in. The handlers keep nothing of their own between requests; what lasts is in
 * the session and the services.
 */
#include "routes/auth_routes.h"

#include "accounts/request_target.h"
#include "data/db_target.h"
#include "web/auth.h"
#include "web/request_context.h"

namespace orvalis {
namespace {

using nlohmann::json;

// An absent value becomes JSON null instead of being skipped, so storing it overwrites whatever
// the key held before. An empty string stays an empty string.
json text_or_null(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

void land(RequestContext& ctx, const User& user) { ctx.redirect_to(endpoint_de_inicio(user.role)); }

void render_login(RequestContext& ctx) { ctx.render("login.html", {{"titulo", "Iniciar sesión"}}); }

void sign_in(RequestContext& ctx, AppServices& services) {
  const std::string email = ctx.form().get("username");
  const std::string password = ctx.form().get("password");

  CentralLoginResult result = services.central_login.autenticar(email, password);
  if (!result.ok) {
    ctx.flash(std::move(result.message), std::move(result.category));
    return render_login(ctx);
  }
  // A reference into `result`, which must stay alive to the end of the function. The branch above
  // that moves texts out of `result` has already returned.
  const CentralLoginGrant& grant = result.grant;

  // The caches come before any session key: when one of them fails the
  // request ends with a server error and the session stays as it was.
  cachear_inicio_sesion(grant, password, services.tenant_registry, services.settings);

  const User user(grant.email, grant.role, true, grant.medico_asignado, grant.notas_usuario(),
                  grant.clinica_id, grant.consultorio);
  services.login_manager.login_user(ctx, user, /*remember=*/true);

  Session& session = ctx.session();
  // Written only when the grant carries a value; otherwise this line leaves the key untouched,
  // whereas the optional values below are stored as null.
  if (grant.db_url) session.set(session_keys::kDbUrl, *grant.db_url);
  session.set(session_keys::kCentralToken, text_or_null(grant.api_token));
  session.set(session_keys::kIsAdmin, user.is_admin);
  session.set(session_keys::kDisplayName, user.display_name);
  session.set(session_keys::kActiveClinicaId, grant.clinica_id);
  session.set(session_keys::kActiveClinicaNombre, grant.clinica_nombre);
  session.set(session_keys::kRole, user.role);
  session.set(session_keys::kMedicoAsignado, text_or_null(user.medico_asignado));
  session.set(session_keys::kConsultorio, text_or_null(user.consultorio));

  ctx.flash("Bienvenido, conectado a " + grant.clinica_nombre, "success");
  land(ctx, user);
}

// The id from the path is only compared with the clinics the account service lists for this user;
// what goes into the session is taken from the matching entry. An id that matches nothing
// therefore changes no key.
void switch_clinica(RequestContext& ctx, AppServices& services) {
  const User& user = *ctx.current_user();
  const std::string& clinica_id = ctx.param("clinica_id");
  Session& session = ctx.session();
  const DbTarget target = db_target_for(session, &user);

  // An admin may pick from the full clinic list and keeps the same role, so only the clinic's id
  // and name are replaced.
  if (user.is_admin) {
    for (const Clinica& c : services.auth_service.listar_clinicas(target)) {
      if (c.id != clinica_id) continue;
      session.set(session_keys::kActiveClinicaId, c.id);
      session.set(session_keys::kActiveClinicaNombre, c.nombre);
      ctx.flash("Cambiado a clínica: " + c.nombre, "success");
      break;
    }
    return ctx.redirect_to("admin.admin_dashboard");
  }

  bool found = false;
  for (const ClinicaUsuario& m :
       services.auth_service.obtener_clinicas_usuario(user.username, target)) {
    if (m.id != clinica_id) continue;
    session.set(session_keys::kActiveClinicaId, m.id);
    session.set(session_keys::kActiveClinicaNombre, m.nombre);
    // These three belong to the membership, not to the person, and must change together with the
    // clinic. Moving from a clinic with consultorio "2" to one without any stores null, so the "2"
    // does not linger.
    session.set(session_keys::kRole, text_or_null(m.role));
    session.set(session_keys::kMedicoAsignado, text_or_null(m.medico_asignado));
    session.set(session_keys::kConsultorio, text_or_null(m.consultorio));
    ctx.flash("Cambiado al espacio de trabajo: " + m.nombre, "success");
    found = true;
    break;
  }
  if (!found) ctx.flash("No tienes acceso a esta clínica", "danger");
  // Goes through the entrance instead of calling land() here, because `user` was loaded before the
  // switch and may still carry the previous clinic's role.
  ctx.redirect_to("auth.index");
}

void logout(RequestContext& ctx, AppServices& services) {
  // Also clears the remember cookie (empty, expired at time 0, path "/").
  services.login_manager.logout_user(ctx);
  Session& session = ctx.session();
  // Only the listed keys are erased, so a session key added at sign-in must also be in
  // kProgramKeys to disappear at sign-out.
  for (std::string_view key : session_keys::kProgramKeys) session.erase(key);
  ctx.flash("Sesión cerrada correctamente", "info");
  ctx.redirect_to("auth.login");
}

}  // namespace

std::string_view endpoint_de_inicio(std::string_view role) {
  if (role == "admin") return "admin.admin_dashboard";
  if (role == "secretaria") return "turnero.turnero";
  return "medico.dashboard";
}

void register_auth_routes(RouteGroup& group, AppServices& services) {
  group.get("/", "index", [](RequestContext& ctx) {
    if (const User* user = ctx.current_user()) return land(ctx, *user);
    ctx.redirect_to("auth.login");
  });

  group
      .route({"GET", "POST"}, "/iniciosesion", "login",
             [&services](RequestContext& ctx) {
               // Checked before the method, so a signed-in user who posts the form again is sent
               // to the landing page and no credentials reach the central server.
               if (const User* user = ctx.current_user()) return land(ctx, *user);
               if (ctx.method() == "POST") return sign_in(ctx, services);
               render_login(ctx);
             })
      .limit("POST", "10 per minute");

  group.get("/switch_clinica/<clinica_id>", "switch_clinica",
            login_required([&services](RequestContext& ctx) { switch_clinica(ctx, services); }));

  group.get("/logout", "logout",
            login_required([&services](RequestContext& ctx) { logout(ctx, services); }));
}

}  // namespace orvalis
