/*
 * Handles the forms that manage user accounts on the central server. Each handler checks its
 * input, calls CentralClient with the session's token, flashes the outcome and redirects to the
 * dashboard, where the message is shown. The handlers that name a user in the path first go
 * through rechazar_usuario_largo and must stop when it returns true, because the response is then
 * already set. Creating a user also keeps the typed values when it fails, and the dashboard takes
 * them back to refill its form.
 */
#include "routes/admin_usuarios_routes.h"

#include <optional>
#include <string>

#include "accounts/role_guards.h"
#include "routes/admin_comun.h"
#include "web/request_context.h"

namespace orvalis {
namespace {

using admin::caracteres;
using admin::kMaxUsuario;
using admin::token_central;

constexpr char kDashboard[] = "admin.admin_dashboard";
constexpr char kObligatorios[] = "Usuario y contraseña son obligatorios";
constexpr char kPasswordVacia[] = "La contraseña no puede estar vacía";
constexpr char kSinEditarNombre[] =
    "Editar el nombre para mostrar todavía no está soportado por el Servidor Central (falta ese "
    "endpoint en el contrato).";

using admin::kFormularioUsuario;

// True (after flashing and redirecting) when the path's user name is too
// long to be echoed in a message.
bool rechazar_usuario_largo(RequestContext& ctx, const std::string& username) {
  // The limit counts characters, not bytes: 254 letters "ñ" take 508 bytes and still pass.
  if (caracteres(username) <= kMaxUsuario) return false;
  ctx.flash(std::string(admin::kUsuarioLargo), "danger");
  ctx.redirect_to(kDashboard);
  return true;
}

void crear_usuario(RequestContext& ctx, const AppServices& services) {
  const FormData& f = ctx.form();
  const std::string username = f.get("username");
  const std::string password = f.get("password");
  // The default applies only when the field is absent, so a posted role is passed on as it is, and
  // checking it is left to the central server.
  const std::string role = f.get_optional("role").value_or("medico");
  const std::string notas = f.get("notas");
  // The role decides which of the two optional fields is read at all; the
  // other is sent as null.
  std::optional<std::string> consultorio;
  std::optional<std::string> medico_asignado;
  // An admin leaves both optionals empty. A doctor always sends `consultorio`, possibly as an
  // empty text, which is not the same as null.
  if (role == "medico") consultorio = f.get("consultorio");
  if (role == "secretaria") medico_asignado = f.get("medico_asignado");

  // Keeps both optional fields as typed, whatever the role, so nothing is lost if the role is
  // changed on the second try. The keys must match the list the dashboard gives to
  // recuperar_formulario, and the password is left out on purpose.
  const auto conservar = [&] {
    admin::guardar_formulario(ctx, kFormularioUsuario,
                              {{"username", username},
                               {"role", role},
                               {"notas", notas},
                               {"consultorio", f.get("consultorio")},
                               {"medico_asignado", f.get("medico_asignado")}});
  };
  if (username.empty() || password.empty()) {
    ctx.flash(kObligatorios, "danger");
    // The password may be the missing one while the user name is over the limit, and such a name
    // must not be put in the session.
    if (caracteres(username) <= kMaxUsuario) conservar();
    return ctx.redirect_to(kDashboard);
  }
  // This has to come before the central call, since both outcomes below repeat the user name in a
  // flash message. The typed values are not kept in this case.
  if (caracteres(username) > kMaxUsuario) {
    ctx.flash(std::string(admin::kUsuarioLargo), "danger");
    return ctx.redirect_to(kDashboard);
  }
  const CentralResult r = services.central_client.crear_usuario(
      token_central(ctx), admin::clinica_activa(ctx), username, password, role, notas, consultorio,
      medico_asignado);
  if (r.ok) {
    ctx.flash("Usuario " + username + " creado correctamente", "success");
  } else {
    ctx.flash("Error al crear usuario: " + r.message, "danger");
    // The user name has passed the length check by now, so the values can be kept without testing
    // it again.
    conservar();
  }
  ctx.redirect_to(kDashboard);
}

void cambiar_password(RequestContext& ctx, const AppServices& services) {
  const std::string& username = ctx.param("username");
  if (rechazar_usuario_largo(ctx, username)) return;
  const std::string nueva = ctx.form().get("new_password");
  // An empty password is refused here, without a call to the central server.
  if (nueva.empty()) {
    ctx.flash(kPasswordVacia, "danger");
    return ctx.redirect_to(kDashboard);
  }
  const CentralResult r =
      services.central_client.cambiar_password(token_central(ctx), username, nueva);
  if (r.ok) {
    ctx.flash("Contraseña actualizada exitosamente", "success");
  } else {
    ctx.flash("Error: " + r.message, "danger");
  }
  ctx.redirect_to(kDashboard);
}

void toggle_activo(RequestContext& ctx, const AppServices& services) {
  const std::string& username = ctx.param("username");
  if (rechazar_usuario_largo(ctx, username)) return;
  // Only the text "1" enables; anything else, or nothing, disables.
  const bool activo = ctx.form().get("activo") == "1";
  const CentralResult r =
      services.central_client.toggle_activo(token_central(ctx), username, activo);
  if (r.ok) {
    ctx.flash(activo ? "Usuario activado" : "Usuario desactivado", "success");
  } else {
    ctx.flash("Error: " + r.message, "danger");
  }
  ctx.redirect_to(kDashboard);
}

void eliminar(RequestContext& ctx, const AppServices& services) {
  const std::string& username = ctx.param("username");
  if (rechazar_usuario_largo(ctx, username)) return;
  // The name comes from the path alone and no form field is read, so any confirmation has to take
  // place in the page before the form is sent.
  const CentralResult r = services.central_client.eliminar_usuario(token_central(ctx), username);
  if (r.ok) {
    ctx.flash("Usuario eliminado correctamente", "success");
  } else {
    ctx.flash("Error: " + r.message, "danger");
  }
  ctx.redirect_to(kDashboard);
}

}  // namespace

void register_admin_usuarios_routes(RouteGroup& group, AppServices& services) {
  // The lambdas refer to the caller's AppServices through this alias, which is const so that the
  // handlers cannot replace its members.
  const AppServices& s = services;
  group.post("/usuarios/crear", "crear_usuario",
             admin_required([&s](RequestContext& ctx) { crear_usuario(ctx, s); }));
  group.post("/usuarios/<username>/cambiar_password", "cambiar_password_usuario",
             admin_required([&s](RequestContext& ctx) { cambiar_password(ctx, s); }));
  group.post("/usuarios/<username>/toggle_activo", "toggle_usuario_activo",
             admin_required([&s](RequestContext& ctx) { toggle_activo(ctx, s); }));
  group.post("/usuarios/<username>/eliminar", "eliminar_usuario",
             admin_required([&s](RequestContext& ctx) { eliminar(ctx, s); }));
  // Needs no services: whatever is posted, the handler changes nothing and answers with a warning
  // on the dashboard.
  group.post("/usuarios/<username>/editar_basico", "editar_usuario_basico",
             admin_required([](RequestContext& ctx) {
               ctx.flash(kSinEditarNombre, "warning");
               ctx.redirect_to(kDashboard);
             }));
}

}  // namespace orvalis
