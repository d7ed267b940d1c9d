// Sign-in against the central account server: the transport check, the
// request, the reading of the reply into a grant (or the message the
// sign-in page shows), and the local caches a successful sign-in leaves
// for when nobody is signed in.
//
// Thread safety: CentralLogin holds its base address and a reference to the
// HttpClient (which must outlive it); any number of request threads may
// sign in at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "data/tenant_registry.h"
#include "shell/http_client.h"
#include "shell/logger.h"
#include "shell/settings.h"

namespace orvalis {

// Texts of the sign-in page, exactly as users see them.
inline constexpr std::string_view kCamposIncompletos = "Por favor complete todos los campos";
inline constexpr std::string_view kConfiguracionInsegura =
    "Configuración insegura: CENTRAL_SERVER_URL debe ser https:// en producción (evita mandar "
    "contraseñas sin cifrar por la red).";
inline constexpr std::string_view kSinConexionLogin =
    "No se pudo conectar con el servidor central. Verificá tu conexión a internet e intentá de "
    "nuevo.";
inline constexpr std::string_view kErrorAutenticacion = "Error de autenticación";
inline constexpr std::string_view kAccesoDenegado = "Acceso denegado";
inline constexpr std::string_view kErrorServidorCentral = "Error del servidor central";
inline constexpr std::string_view kRespuestaFueraDeContrato =
    "El servidor central respondió sin los datos del usuario; no se pudo iniciar sesión.";
inline constexpr std::string_view kClinicaPorDefecto = "Mi Clínica";

// What a successful sign-in grants, read from the server's reply.
struct CentralLoginGrant {
  std::string clinica_id;  // user_data.clinica_id as text
  std::string email;
  std::string role;
  std::optional<std::string> display_name;
  std::optional<std::string> notas;
  std::optional<std::string> consultorio;
  std::optional<std::string> medico_asignado;
  std::string clinica_nombre;         // "Mi Clínica" when the reply has none
  std::optional<std::string> db_url;  // only from complete db_credentials
  std::optional<std::string> api_token;
  // Both set (and not empty), or both unset.
  std::optional<std::string> backup_token;
  std::optional<std::string> kdf_salt;

  // The User's `notas`: the first non-empty of display_name and notas.
  std::string notas_usuario() const;
};

struct [[nodiscard]] CentralLoginResult {
  bool ok = false;
  CentralLoginGrant grant;  // when ok
  std::string message;      // when !ok: the flash message
  std::string category;     // when !ok: "warning" (empty fields) or "danger"
};

// The transport check: true when `base_url`'s scheme is https, or its host
// is `localhost` or `127.0.0.1` (a server on this computer).
bool es_url_central_segura(std::string_view base_url);

// The PostgreSQL connection URI of `db_credentials`, or nullopt unless its
// `user`, `password`, `host` and `database` are all present and not empty.
// User and password are percent-encoded (only ASCII letters, digits and
// "_.-~" stay); `port` is joined to a host without a colon.
std::optional<std::string> construir_db_url(const nlohmann::json& db_credentials);

class CentralLogin {
 public:
  static constexpr std::chrono::milliseconds kTimeout{5000};
  static constexpr std::string_view kHardwareId = "orvalis-desktop";

  // `base_url` is the setting CENTRAL_SERVER_URL (without trailing "/").
  CentralLogin(const HttpClient& http, std::string base_url, Logger& log);

  // Checks `email` and `password` (both already trimmed) with the server.
  // Empty fields and an insecure address send nothing. A reply outside the
  // contract (success without a usable user_data) is a failure. Never
  // throws for outside causes; a failure to reach the server is logged.
  CentralLoginResult autenticar(std::string_view email, std::string_view password) const;

  const std::string& base_url() const { return base_url_; }

 private:
  const HttpClient& http_;
  std::string base_url_;
  Logger& log_;
};

// Caches what the installation needs while nobody is signed in, in this
// order: the clinic's connection string (actualizar_dsn_clinica; nothing
// changes without one), the user's display data (guardar_staff), the
// backup credentials with the key derived from `password` (only when the
// grant has both token and salt), and `primary_clinica_id`. Errors of the
// registry, the key derivation (a malformed salt) or the settings file
// propagate.
void cachear_inicio_sesion(const CentralLoginGrant& grant, std::string_view password,
                           TenantRegistry& registry, SettingsStore& settings);

}  // namespace orvalis
