/*
 * Helpers through which the admin handlers find a request's clinic, token and database and shape
 * central-server records for templates. campo turns a missing or non-text value into an empty
 * string, and usuarios_para_pagina builds on that to choose a visible name and to decide whether a
 * row gets actions. The values of a failed form go into the session through guardar_formulario and
 * come out through recuperar_formulario on the next page. Nothing is kept here between calls
 * except in that session.
 */
#include "routes/admin_comun.h"

#include "accounts/request_target.h"
#include "web/request_context.h"
#include "web/session_keys.h"

namespace orvalis::admin {

std::string clinica_activa(RequestContext& ctx) {
  std::string activa = ctx.session().get_string(session_keys::kActiveClinicaId).value_or("");
  if (activa.empty()) {
    if (const User* user = ctx.current_user()) activa = user->clinica_id;
  }
  return activa;
}

CentralClient::Token token_central(RequestContext& ctx) {
  return ctx.session().get_string(session_keys::kCentralToken);
}

DbTarget destino(RequestContext& ctx) { return db_target_for(ctx); }

// In UTF-8 a continuation byte has the form 10xxxxxx, so masking with 0xC0 gives 0x80 and the byte
// is skipped. "Médico" is 7 bytes long but counts 6, because é is C3 A9 and only C3 is counted.
std::size_t caracteres(std::string_view texto) {
  std::size_t n = 0;
  for (const char c : texto) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string campo(const nlohmann::json& registro, std::string_view clave) {
  if (!registro.is_object()) return {};
  const auto it = registro.find(clave);
  return it != registro.end() && it->is_string() ? it->get<std::string>() : std::string();
}

namespace {

std::string rol_texto(std::string_view rol) {
  if (rol == "medico") return "Médico";
  if (rol == "secretaria") return "Secretaria";
  if (rol == "admin") return "Administrador";
  return std::string(rol);
}

}  // namespace

nlohmann::json usuarios_para_pagina(const nlohmann::json& usuarios, const AccionesFila& acciones) {
  nlohmann::json out = nlohmann::json::array();
  if (!usuarios.is_array()) return out;
  for (const nlohmann::json& u : usuarios) {
    if (!u.is_object()) continue;
    // The added keys go into a copy and replace any of the same name sent by the server; `u` stays
    // unchanged because the iterator `activo` points into it.
    nlohmann::json r = u;
    const std::string username = campo(u, "username");
    std::string visible = campo(u, "display_name");
    if (visible.empty()) visible = campo(u, "notas");
    if (visible.empty()) visible = username;
    const auto activo = u.find("activo");
    // Absent means active; the server may send a boolean or 0/1.
    const bool es_activo = activo == u.end() || activo->is_null() ||
                           (activo->is_boolean() && activo->get<bool>()) ||
                           (activo->is_number() && activo->get<double>() != 0);
    r["rol_texto"] = rol_texto(campo(u, "role"));
    r["nombre_visible"] = visible;
    r["es_activo"] = es_activo;
    // Holds the state to switch to, not the current one; toggle_activo in the user routes enables
    // only on "1".
    r["activo_nuevo"] = es_activo ? "0" : "1";
    r["toggle_texto"] = es_activo ? "Desactivar" : "Activar";
    r["con_acciones"] = !username.empty() && caracteres(username) <= kMaxUsuario;
    if (r["con_acciones"].get<bool>() && acciones) acciones(r, username);
    out.push_back(std::move(r));
  }
  return out;
}

void guardar_formulario(RequestContext& ctx, std::string_view clave, nlohmann::json valores) {
  ctx.session().set(clave, std::move(valores));
}

nlohmann::json recuperar_formulario(RequestContext& ctx, std::string_view clave,
                                    std::initializer_list<std::string_view> campos) {
  nlohmann::json out = nlohmann::json::object();
  Session& s = ctx.session();
  // This points into the session, so every value must be copied out before the erase below.
  const nlohmann::json* guardado = s.find(clave);
  for (std::string_view c : campos) {
    std::string valor;
    if (guardado != nullptr && guardado->is_object()) valor = campo(*guardado, c);
    out[std::string(c)] = std::move(valor);
  }
  // Shown once: erasing rewrites the cookie, so only when something was kept.
  if (guardado != nullptr) s.erase(clave);
  return out;
}

}  // namespace orvalis::admin
