#include "routes/auth_routes.h"

#include "data/db_target.h"
#include "web/auth.h"
#include "web/request_context.h"

namespace orvalis {
namespace {

using nlohmann::json;

// The program's session keys: all written at sign-in, all removed at
// sign-out.
constexpr std::string_view kSessionKeys[] = {
    "role",
    "active_clinica_id",
    "active_clinica_nombre",
    "medico_asignado",
    "consultorio",
    "display_name",
    "is_admin",
    "db_url",
    "central_token",
};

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
  const CentralLoginGrant& grant = result.grant;

  // The caches come before any session key: when one of them fails the
  // request ends with a server error and the session stays as it was.
  cachear_inicio_sesion(grant, password, services.tenant_registry, services.settings);

  const User user(grant.email, grant.role, true, grant.medico_asignado, grant.notas_usuario(),
                  grant.clinica_id, grant.consultorio);
  services.login_manager.login_user(ctx, user, /*remember=*/true);

  Session& session = ctx.session();
  if (grant.db_url) session.set("db_url", *grant.db_url);
  session.set("central_token", text_or_null(grant.api_token));
  session.set("is_admin", user.is_admin);
  session.set("display_name", user.display_name);
  session.set("active_clinica_id", grant.clinica_id);
  session.set("active_clinica_nombre", grant.clinica_nombre);
  session.set("role", user.role);
  session.set("medico_asignado", text_or_null(user.medico_asignado));
  session.set("consultorio", text_or_null(user.consultorio));

  ctx.flash("Bienvenido, conectado a " + grant.clinica_nombre, "success");
  land(ctx, user);
}

void switch_clinica(RequestContext& ctx, AppServices& services) {
  const User& user = *ctx.current_user();
  const std::string& clinica_id = ctx.param("clinica_id");
  Session& session = ctx.session();
  const DbTarget target = DbTarget::for_request(session.get_string("db_url"), user.clinica_id);

  if (user.is_admin) {
    for (const Clinica& c : services.auth_service.listar_clinicas(target)) {
      if (c.id != clinica_id) continue;
      session.set("active_clinica_id", c.id);
      session.set("active_clinica_nombre", c.nombre);
      ctx.flash("Cambiado a clínica: " + c.nombre, "success");
      break;
    }
    return ctx.redirect_to("admin.admin_dashboard");
  }

  bool found = false;
  for (const ClinicaUsuario& m :
       services.auth_service.obtener_clinicas_usuario(user.username, target)) {
    if (m.id != clinica_id) continue;
    session.set("active_clinica_id", m.id);
    session.set("active_clinica_nombre", m.nombre);
    session.set("role", text_or_null(m.role));
    session.set("medico_asignado", text_or_null(m.medico_asignado));
    session.set("consultorio", text_or_null(m.consultorio));
    ctx.flash("Cambiado al espacio de trabajo: " + m.nombre, "success");
    found = true;
    break;
  }
  if (!found) ctx.flash("No tienes acceso a esta clínica", "danger");
  ctx.redirect_to("auth.index");
}

void logout(RequestContext& ctx, AppServices& services) {
  // Also clears the remember cookie (empty, expired at time 0, path "/").
  services.login_manager.logout_user(ctx);
  Session& session = ctx.session();
  for (std::string_view key : kSessionKeys) session.erase(key);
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
