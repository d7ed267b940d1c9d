// `central_client`: the central account server's user and token operations,
// carried out for the signed-in user with the API token that sign-in left in
// the session key `central_token`.
//
// No operation throws for outside causes: each answers a CentralResult (or
// a CentralUserList) whose message is ready to be shown in a flash message.
// Failures are also written to standard output, without the token.
//
// Thread safety: a CentralClient holds only its base address and a
// reference to the HttpClient, which must outlive it; calls may run on any
// number of request threads at once. Each call blocks for at most 8 s.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/http_client.h"
#include "shell/logger.h"

namespace orvalis {

// Result pair: (true, the reply object) or (false, a message for the user).
struct [[nodiscard]] CentralResult {
  bool ok = false;
  nlohmann::json reply = nlohmann::json::object();  // the reply when ok
  std::string message;                              // the failure text when !ok
};

// Result of listar_usuarios: the users (an array, empty on failure) and, on
// failure only, the message.
struct [[nodiscard]] CentralUserList {
  nlohmann::json usuarios = nlohmann::json::array();
  std::optional<std::string> message;
};

// Messages of the client, exactly as users see them.
inline constexpr std::string_view kSinSesionCentral =
    "No hay sesión activa contra el Servidor Central (volvé a loguearte).";
inline constexpr std::string_view kSinConexionCentral =
    "No se pudo conectar con el Servidor Central: ";

class CentralClient {
 public:
  static constexpr std::chrono::milliseconds kTimeout{8000};

  // `base_url` is the setting CENTRAL_SERVER_URL (without trailing "/").
  CentralClient(const HttpClient& http, std::string base_url, Logger& log);

  // `central_token` is the session's `central_token` (nullopt when absent).
  // With no token, or an empty one, nothing is sent and every operation
  // fails with kSinSesionCentral.
  using Token = std::optional<std::string>;

  // GET /api/clinicas/{clinica_id}/usuarios. On success the reply's
  // `usuarios` (an empty list when missing or not a list), no message.
  CentralUserList listar_usuarios(const Token& central_token, std::string_view clinica_id) const;

  // POST /api/clinicas/{clinica_id}/usuarios with `email`, `password`,
  // `role`, `notas`, `consultorio`, `medico_asignado` (nullopt: JSON null).
  CentralResult crear_usuario(
      const Token& central_token, std::string_view clinica_id, std::string_view email,
      std::string_view password, std::string_view role, std::string_view notas = "",
      const std::optional<std::string>& consultorio = std::nullopt,
      const std::optional<std::string>& medico_asignado = std::nullopt) const;

  // POST /api/usuarios/{email}/cambiar_password with `new_password`.
  CentralResult cambiar_password(const Token& central_token, std::string_view email,
                                 std::string_view new_password) const;

  // POST /api/usuarios/{email}/toggle_activo with `activo` as a JSON boolean.
  CentralResult toggle_activo(const Token& central_token, std::string_view email,
                              bool activo) const;

  // POST /api/usuarios/{email}/eliminar, no body.
  CentralResult eliminar_usuario(const Token& central_token, std::string_view email) const;

  // POST /api/clinicas/{clinica_id}/backup_token/revocar, no body. The
  // server stops accepting the clinic's current upload token.
  CentralResult revocar_backup_token(const Token& central_token, std::string_view clinica_id) const;

 private:
  void log_failure(const char* method, const std::string& path, const std::string& message) const;
  // The one request step shared by every operation; `path` is already
  // encoded.
  CentralResult request(const Token& central_token, const char* method, const std::string& path,
                        std::optional<nlohmann::json> body) const;

  const HttpClient& http_;
  std::string base_url_;
  Logger& log_;
};

}  // namespace orvalis
