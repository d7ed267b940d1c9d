/*
 * Serves the clinic administration routes: creating, showing and editing a clinic, and adding,
 * changing and deleting its doctors. Clinic data goes through auth_service and devices come from
 * the device store, while doctor accounts are handled through the central server's client with the
 * token of the current request. The forms check their input first, call one service, leave a flash
 * message and redirect, so the next page shows the outcome. A rejected new-doctor form is stored
 * on the way out and picked up again by clinica_detalle.
 */
#include "routes/admin_clinicas_routes.h"

#include <string>

#include "accounts/role_guards.h"
#include "admin/clinic_identifier.h"
#include "routes/admin_comun.h"
#include "web/request_context.h"

namespace orvalis {
namespace {

using admin::caracteres;
using admin::token_central;
using nlohmann::json;

constexpr char kDashboard[] = "admin.admin_dashboard";
constexpr char kDetalle[] = "admin.clinica_detalle";
constexpr char kSinLista[] = "No se pudo obtener la lista de usuarios del Servidor Central: ";

// The shared way out of the edit and doctor handlers, used after success and failure alike, so
// that the user stays on the same clinic.
void a_la_clinica(RequestContext& ctx, const std::string& clinica_id) {
  ctx.redirect_to(kDetalle, {{"clinica_id", clinica_id}});
}

void crear_clinica(RequestContext& ctx, const AppServices& services) {
  const std::string nombre = ctx.form().get("nombre");
  if (nombre.empty()) {
    // Without a valid name there is no clinic page to go to, so creation returns to the dashboard
    // in every case.
    ctx.flash("El nombre de la clínica es obligatorio", "danger");
    return ctx.redirect_to(kDashboard);
  }
  if (caracteres(nombre) > admin::kMaxNombreClinica) {
    ctx.flash(std::string(admin::kNombreClinicaLargo), "danger");
    return ctx.redirect_to(kDashboard);
  }
  // The id is derived from the name here, after both checks, so an empty or overlong name never
  // reaches generar_clinica_id.
  const StoreResult r = services.auth_service.crear_clinica(generar_clinica_id(nombre), nombre);
  ctx.flash(r.message, r.success ? "success" : "danger");
  ctx.redirect_to(kDashboard);
}

// A device as the clinic page shows it: never its SSH password.
json dispositivo(const Rpi& r) {
  // Fields are copied one by one, so a field added to Rpi reaches the page only if it is also
  // listed here. Optional values become "", which spares the template a null test.
  return {{"id", r.id},
          {"nombre", r.nombre},
          {"nombre_visible", r.nombre_visible.value_or("")},
          {"medico_asignado", r.medico_asignado.value_or("")},
          {"vpn_ip", r.vpn_ip.value_or("")},
          {"fecha_registro", r.fecha_registro.value_or("")},
          {"ultima_conexion", r.ultima_conexion.value_or("")}};
}

void clinica_detalle(RequestContext& ctx, const AppServices& services) {
  const std::string& id = ctx.param("clinica_id");
  const std::optional<Clinica> clinica = services.auth_service.obtener_clinica(id);
  // An unknown clinic ends the request here, before the central server is asked for its users.
  if (!clinica) {
    ctx.flash("Clínica no encontrada", "danger");
    return ctx.redirect_to(kDashboard);
  }
  CentralUserList lista = services.central_client.listar_usuarios(token_central(ctx), id);
  // A failed user list is only a warning: the page still renders with the clinic, its devices and
  // whatever users came back.
  if (lista.message) ctx.flash(kSinLista + *lista.message, "warning");

  json medicos = json::array();
  for (const json& u : lista.usuarios) {
    // The list comes from another server, so an entry is checked to be an object before its role
    // is read. Users with a role other than "medico" are left out.
    if (u.is_object() && admin::campo(u, "role") == "medico") {
      medicos.push_back(u);
    }
  }
  // The callback adds to each row the edit and delete links, which need both the clinic id and
  // that row's username.
  json doctores = admin::usuarios_para_pagina(medicos, [&](json& fila, const std::string& user) {
    const UrlParams p = {{"clinica_id", id}, {"username", user}};
    fila["url_editar"] = ctx.url_for("admin.editar_doctor_clinica", p);
    fila["url_eliminar"] = ctx.url_for("admin.eliminar_doctor_clinica", p);
  });

  json rpis = json::array();
  // The store lists the devices of every clinic, so those of the others are filtered out here.
  for (const Rpi& r : services.devices.listar_rpis()) {
    if (r.clinica_id == id) rpis.push_back(dispositivo(r));
  }

  json page = {
      {"titulo", clinica->nombre},
      {"clinica", clinica->to_json()},
      {"doctores", std::move(doctores)},
      {"hay_doctores", !medicos.empty()},
      {"rpis", std::move(rpis)},
      {"form_doctor", admin::recuperar_formulario(ctx, admin::kFormularioDoctor,
                                                  {"username", "notas", "consultorio"})},
      {"url_editar", ctx.url_for("admin.editar_clinica", {{"clinica_id", id}})},
      {"url_nuevo_doctor", ctx.url_for("admin.crear_doctor_clinica", {{"clinica_id", id}})},
      {"url_dashboard", ctx.url_for(kDashboard)},
      {"url_check_updates", ctx.url_for("admin.check_updates")}};
  // Read from the page because rpis was moved into it above and its own content can no longer be
  // relied on.
  page["hay_rpis"] = !page["rpis"].empty();
  // The key is set only when the devices page is registered, so the template must allow for its
  // absence.
  if (ctx.services().router.has_endpoint("admin.admin_rpis")) {
    page["url_rpis"] = ctx.url_for("admin.admin_rpis");
  }
  ctx.render("admin/admin_clinica_detail.html", page);
}

void editar_clinica(RequestContext& ctx, const AppServices& services) {
  const std::string& id = ctx.param("clinica_id");
  const FormData& f = ctx.form();
  const std::string nombre = f.get("nombre");
  // One chain decides both the action and the message: the update runs only as the third
  // condition, after the name has passed its two checks. The address and telephone are handed over
  // as sent, without a check here.
  if (nombre.empty()) {
    ctx.flash("El nombre es obligatorio", "danger");
  } else if (caracteres(nombre) > admin::kMaxNombreClinica) {
    ctx.flash(std::string(admin::kNombreClinicaLargo), "danger");
  } else if (services.auth_service.actualizar_clinica(id, nombre, f.get("direccion"),
                                                      f.get("telefono"))) {
    ctx.flash("Configuración de clínica actualizada", "success");
  } else {
    ctx.flash("Error al actualizar clínica", "danger");
  }
  a_la_clinica(ctx, id);
}

void crear_doctor(RequestContext& ctx, const AppServices& services) {
  const std::string& id = ctx.param("clinica_id");
  const FormData& f = ctx.form();
  const std::string username = f.get("username");
  const std::string password = f.get("password");
  const std::string notas = f.get("notas");
  const std::string consultorio = f.get("consultorio");
  // Keeps the typed values for the redirect, under the key and field names clinica_detalle reads
  // back. The password is left out, so it has to be typed again.
  const auto conservar = [&] {
    admin::guardar_formulario(
        ctx, admin::kFormularioDoctor,
        {{"username", username}, {"notas", notas}, {"consultorio", consultorio}});
  };
  if (username.empty() || password.empty()) {
    ctx.flash("Usuario y contraseña son obligatorios", "danger");
    // With "ana" and no password, the form comes back with "ana" filled in. An overlong username
    // isn't stored, and then the other fields are lost with it.
    if (caracteres(username) <= admin::kMaxUsuario) conservar();
    return a_la_clinica(ctx, id);
  }
  if (caracteres(username) > admin::kMaxUsuario) {
    ctx.flash(std::string(admin::kUsuarioLargo), "danger");
    return a_la_clinica(ctx, id);
  }
  // The clinic is passed on as the path gives it: the central server
  // decides whether it knows it.
  const CentralResult r = services.central_client.crear_usuario(
      token_central(ctx), id, username, password, "medico", notas, consultorio, std::nullopt);
  // The account was requested with the role "medico", the one clinica_detalle filters by, so a new
  // doctor can appear in the clinic's list.
  if (r.ok) {
    ctx.flash("Doctor " + username + " creado exitosamente", "success");
  } else {
    ctx.flash("Error: " + r.message, "danger");
    conservar();
  }
  a_la_clinica(ctx, id);
}

// Only the password can be changed. The clinic id serves just for the way back; the account is
// identified to the server by its username alone.
void editar_doctor(RequestContext& ctx, const AppServices& services) {
  const std::string& id = ctx.param("clinica_id");
  const std::string& username = ctx.param("username");
  const std::string password = ctx.form().get("password");
  if (caracteres(username) > admin::kMaxUsuario) {
    // An empty password gets a warning and no request is sent, so submitting the form without one
    // leaves the account as it was.
    ctx.flash(std::string(admin::kUsuarioLargo), "danger");
  } else if (password.empty()) {
    ctx.flash(
        "Editar notas/consultorio sin cambiar la contraseña todavía no está soportado por el "
        "Servidor Central.",
        "warning");
  } else {
    const CentralResult r =
        services.central_client.cambiar_password(token_central(ctx), username, password);
    if (r.ok) {
      ctx.flash("Contraseña actualizada", "success");
    } else {
      ctx.flash("Error: " + r.message, "danger");
    }
  }
  a_la_clinica(ctx, id);
}

void eliminar_doctor(RequestContext& ctx, const AppServices& services) {
  const std::string& id = ctx.param("clinica_id");
  const std::string& username = ctx.param("username");
  // The username comes from the path, not from a checked form, so its length is tested again
  // before the server is called.
  if (caracteres(username) > admin::kMaxUsuario) {
    ctx.flash(std::string(admin::kUsuarioLargo), "danger");
    return a_la_clinica(ctx, id);
  }
  // The account is deleted on the server, not only taken out of the clinic.
  const CentralResult r = services.central_client.eliminar_usuario(token_central(ctx), username);
  if (r.ok) {
    ctx.flash("Doctor " + username + " eliminado", "success");
  } else {
    ctx.flash("Error: " + r.message, "danger");
  }
  a_la_clinica(ctx, id);
}

}  // namespace

void register_admin_clinicas_routes(RouteGroup& group, AppServices& services) {
  const AppServices& s = services;
  // Wraps a handler in the admin guard. fn is captured by value because the parameter is gone once
  // ruta returns; s is a reference, so the lambda refers to the caller's services and not to a
  // local.
  auto ruta = [&s](void (*fn)(RequestContext&, const AppServices&)) {
    return admin_required([&s, fn](RequestContext& ctx) { fn(ctx, s); });
  };
  group.post("/clinicas/crear", "crear_clinica", ruta(crear_clinica));
  group.get("/clinicas/<clinica_id>", "clinica_detalle", ruta(clinica_detalle));
  group.post("/clinicas/<clinica_id>/editar", "editar_clinica", ruta(editar_clinica));
  // The endpoint names of the three doctor routes end in "_clinica", unlike their functions;
  // clinica_detalle builds its links from the endpoint names.
  group.post("/clinicas/<clinica_id>/doctor/nuevo", "crear_doctor_clinica", ruta(crear_doctor));
  group.post("/clinicas/<clinica_id>/doctor/<username>/editar", "editar_doctor_clinica",
             ruta(editar_doctor));
  group.post("/clinicas/<clinica_id>/doctor/<username>/eliminar", "eliminar_doctor_clinica",
             ruta(eliminar_doctor));
}

}  // namespace orvalis
