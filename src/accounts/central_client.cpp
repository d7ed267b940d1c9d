#include "accounts/central_client.h"

namespace orvalis {
namespace {

nlohmann::json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

CentralClient::CentralClient(const HttpClient& http, std::string base_url, Logger& log)
    : http_(http), base_url_(std::move(base_url)), log_(log) {}

void CentralClient::log_failure(const char* method, const std::string& path,
                                const std::string& message) const {
  log_.line("Servidor Central: ", method, " ", path, ": ", message);
}

CentralResult CentralClient::request(const Token& central_token, const char* method,
                                     const std::string& path,
                                     std::optional<nlohmann::json> body) const {
  if (!central_token || central_token->empty()) {
    return {false, nlohmann::json::object(), std::string(kSinSesionCentral)};
  }
  HttpRequest req = HttpRequest::make(method, base_url_ + path, kTimeout);
  req.total_timeout = kTimeout;  // a request thread waits at most this long
  req.bearer_token = *central_token;
  req.json_body = std::move(body);

  const HttpResult result = http_.send(req);
  if (!result.has_reply()) {
    std::string message = std::string(kSinConexionCentral) + result.error().message;
    log_failure(method, path, message);
    return {false, nlohmann::json::object(), std::move(message)};
  }

  const HttpReply& reply = result.reply();
  // A body that is not a JSON object carries neither `success` nor
  // `message`: it is read as an empty mapping.
  nlohmann::json data = reply.json_object().value_or(nlohmann::json::object());
  const auto success = data.find("success");
  if (reply.status == 200 && success != data.end() && success->is_boolean() &&
      success->get<bool>()) {
    return {true, std::move(data), {}};
  }

  std::string message;
  const auto text = data.find("message");
  if (text != data.end() && text->is_string() && !text->get<std::string>().empty()) {
    message = text->get<std::string>();
  } else if (text != data.end() && !text->is_null() && !text->is_string()) {
    message = text->dump();
  } else {
    message = "Error del Servidor Central (HTTP " + std::to_string(reply.status) + ")";
  }
  log_failure(method, path, message);
  return {false, nlohmann::json::object(), std::move(message)};
}

CentralUserList CentralClient::listar_usuarios(const Token& central_token,
                                               std::string_view clinica_id) const {
  CentralResult r =
      request(central_token, "GET",
              "/api/clinicas/" + percent_encode_segment(clinica_id) + "/usuarios", std::nullopt);
  CentralUserList list;
  if (!r.ok) {
    list.message = std::move(r.message);
    return list;
  }
  auto usuarios = r.reply.find("usuarios");
  if (usuarios != r.reply.end() && usuarios->is_array()) list.usuarios = std::move(*usuarios);
  return list;
}

CentralResult CentralClient::crear_usuario(
    const Token& central_token, std::string_view clinica_id, std::string_view email,
    std::string_view password, std::string_view role, std::string_view notas,
    const std::optional<std::string>& consultorio,
    const std::optional<std::string>& medico_asignado) const {
  nlohmann::json body = {
      {"email", email},
      {"password", password},
      {"role", role},
      {"notas", notas},
      {"consultorio", text_or_null(consultorio)},
      {"medico_asignado", text_or_null(medico_asignado)},
  };
  return request(central_token, "POST",
                 "/api/clinicas/" + percent_encode_segment(clinica_id) + "/usuarios",
                 std::move(body));
}

CentralResult CentralClient::cambiar_password(const Token& central_token, std::string_view email,
                                              std::string_view new_password) const {
  return request(central_token, "POST",
                 "/api/usuarios/" + percent_encode_segment(email) + "/cambiar_password",
                 nlohmann::json{{"new_password", new_password}});
}

CentralResult CentralClient::toggle_activo(const Token& central_token, std::string_view email,
                                           bool activo) const {
  return request(central_token, "POST",
                 "/api/usuarios/" + percent_encode_segment(email) + "/toggle_activo",
                 nlohmann::json{{"activo", activo}});
}

CentralResult CentralClient::eliminar_usuario(const Token& central_token,
                                              std::string_view email) const {
  return request(central_token, "POST",
                 "/api/usuarios/" + percent_encode_segment(email) + "/eliminar", std::nullopt);
}

CentralResult CentralClient::revocar_backup_token(const Token& central_token,
                                                  std::string_view clinica_id) const {
  return request(central_token, "POST",
                 "/api/clinicas/" + percent_encode_segment(clinica_id) + "/backup_token/revocar",
                 std::nullopt);
}

}  // namespace orvalis
