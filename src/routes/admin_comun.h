// Pieces shared by the routes of the `admin` group that manage users and
// clinics: the active clinic, the central-server token of the session, the
// clinical database of the request, the bounds on values that are echoed
// in messages, and the typed values kept for a form that failed.
//
// Everything here is stateless; the functions are safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "accounts/central_client.h"
#include "data/db_target.h"

namespace orvalis {

class RequestContext;

namespace admin {

// The session's `active_clinica_id`, or when that is empty the signed-in
// user's clinic. Only behind admin_required.
std::string clinica_activa(RequestContext& ctx);

// The session's `central_token` (nullopt when absent or not text).
CentralClient::Token token_central(RequestContext& ctx);

// Where this request's clinical operations go: the session's `db_url`, else
// the signed-in user's active clinic.
DbTarget destino(RequestContext& ctx);

// Longest user name accepted (an e-mail address has at most 254
// characters), and longest clinic name. Both are shown back in messages,
// addresses and every page's clinic list; a value beyond them would not fit
// a session cookie or an address.
inline constexpr std::size_t kMaxUsuario = 254;
inline constexpr std::size_t kMaxNombreClinica = 120;
inline constexpr std::string_view kUsuarioLargo = "El usuario no puede tener más de 254 caracteres";
inline constexpr std::string_view kNombreClinicaLargo =
    "El nombre de la clínica no puede tener más de 120 caracteres";

// Length in characters of UTF-8 text (bytes that do not continue a
// character).
std::size_t caracteres(std::string_view texto);

// The central server's records (objects only), for the page: every record
// as it came, plus `rol_texto` (the role in words), `nombre_visible`
// (display_name, else notas, else username), `es_activo` (`activo` absent,
// null, true or non-zero), `activo_nuevo` ("0" for an active user, else
// "1") and `toggle_texto`. `acciones` adds the row's action addresses; it is
// called only for records whose username is not empty and not too long
// for an address, and then `con_acciones` is true.
using AccionesFila = std::function<void(nlohmann::json& fila, const std::string& username)>;
nlohmann::json usuarios_para_pagina(const nlohmann::json& usuarios, const AccionesFila& acciones);

// The text value of a central record's key ("" when absent or not text).
std::string campo(const nlohmann::json& registro, std::string_view clave);

// Session keys of the typed values of the create-user form (dashboard)
// and the create-doctor form (clinic page).
inline constexpr std::string_view kFormularioUsuario = "_admin_form_usuario";
inline constexpr std::string_view kFormularioDoctor = "_admin_form_doctor";

// Typed values of a form whose operation failed, kept in the session under
// `clave` for the next page (never passwords), and taken back from it once.
// recuperar_formulario gives every key of `campos`, as "" when nothing was
// kept (so that a template never falls back on a page value of that name).
void guardar_formulario(RequestContext& ctx, std::string_view clave, nlohmann::json valores);
nlohmann::json recuperar_formulario(RequestContext& ctx, std::string_view clave,
                                    std::initializer_list<std::string_view> campos);

}  // namespace admin
}  // namespace orvalis
