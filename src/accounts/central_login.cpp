/*
 * Signs a user in against the central server and keeps what the app needs locally afterwards.
 * autenticar refuses empty fields and a base address that is neither https nor local before any
 * password is sent, then posts the credentials and sorts the reply into a failure message or a
 * grant. read_grant builds that grant through small JSON readers that tolerate missing and
 * non-string values. cachear_inicio_sesion is a separate step that takes the finished grant and
 * the same password, since the backup key is derived from it.
 */
#include "accounts/central_login.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <sstream>

#include "shell/key_derivation.h"

namespace orvalis {
namespace {

using nlohmann::json;

// The text form of a reply value: strings as they are, other scalars as
// their JSON text; nullopt for absent or null.
std::optional<std::string> as_text(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // A number or boolean becomes its JSON spelling, so a clinica_id sent as 7 reads as "7", the
  // same as if it had been sent as a string.
  return it->dump();
}

// Treats "" like a missing key, which lets callers test required fields with one check and fall
// back with value_or.
std::optional<std::string> non_empty_text(const json& object, const char* key) {
  auto text = as_text(object, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

CentralLoginResult failure(std::string_view message, std::string_view category = "danger") {
  CentralLoginResult r;
  r.message = std::string(message);
  r.category = std::string(category);
  return r;
}

// The grant of a success reply, or nullopt when its user_data is unusable.
std::optional<CentralLoginGrant> read_grant(const json& data) {
  const auto user_it = data.find("user_data");
  if (user_it == data.end() || !user_it->is_object()) return std::nullopt;
  const json& user = *user_it;
  CentralLoginGrant g;
  auto clinica_id = non_empty_text(user, "clinica_id");
  auto email = non_empty_text(user, "email");
  auto role = non_empty_text(user, "role");
  // These three identify the account and clinic, so without any one of them there is no grant. The
  // fields read below are optional and never make the sign-in fail.
  if (!clinica_id || !email || !role) return std::nullopt;
  g.clinica_id = std::move(*clinica_id);
  g.email = std::move(*email);
  g.role = std::move(*role);
  g.display_name = as_text(user, "display_name");
  g.notas = as_text(user, "notas");
  g.consultorio = as_text(user, "consultorio");
  g.medico_asignado = as_text(user, "medico_asignado");
  g.clinica_nombre =
      non_empty_text(user, "clinica_nombre").value_or(std::string(kClinicaPorDefecto));

  const auto creds = data.find("db_credentials");
  // Incomplete credentials leave db_url unset, and the rest of the grant still stands.
  if (creds != data.end() && creds->is_object()) g.db_url = construir_db_url(*creds);
  g.api_token = non_empty_text(data, "api_token");
  auto backup_token = non_empty_text(data, "backup_token");
  auto kdf_salt = non_empty_text(data, "kdf_salt");
  // The token is stored with a key derived from the salt, so one without the other is dropped
  // here.
  if (backup_token && kdf_salt) {
    g.backup_token = std::move(backup_token);
    g.kdf_salt = std::move(kdf_salt);
  }
  return g;
}

std::string reply_message(const json& data, std::string_view fallback) {
  return non_empty_text(data, "message").value_or(std::string(fallback));
}

}  // namespace

std::string CentralLoginGrant::notas_usuario() const {
  if (display_name && !display_name->empty()) return *display_name;
  if (notas && !notas->empty()) return *notas;
  return "";
}

bool es_url_central_segura(std::string_view base_url) {
  const auto scheme_end = base_url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  if (lower(base_url.substr(0, scheme_end)) == "https") return true;
  std::string_view authority = base_url.substr(scheme_end + 3);
  // Cuts at the first path, query or fragment mark; with none, find_first_of gives npos and substr
  // keeps the whole text.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    // Colons inside brackets belong to the address, so the cut is at "]" and not at the first ":".
    // If "]" is missing, npos + 1 wraps to 0 and the host is empty, which matches nothing.
    host = authority.substr(0, authority.find(']') + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  const std::string h = lower(host);
  return h == "localhost" || h == "127.0.0.1";
}

std::optional<std::string> construir_db_url(const json& creds) {
  const auto user = non_empty_text(creds, "user");
  const auto password = non_empty_text(creds, "password");
  const auto host = non_empty_text(creds, "host");
  const auto database = non_empty_text(creds, "database");
  if (!user || !password || !host || !database) return std::nullopt;
  std::string host_text = *host;
  // A host that already holds a colon carries its own port, or is an IPv6
  // address: nothing is appended to it.
  if (const auto port = non_empty_text(creds, "port");
      port && host_text.find(':') == std::string::npos) {
    host_text += ":" + *port;
  }
  return "postgresql://" + percent_encode_strict(*user) + ":" + percent_encode_strict(*password) +
         "@" + host_text + "/" + *database;
}

CentralLogin::CentralLogin(const HttpClient& http, std::string base_url, Logger& log)
    : http_(http), base_url_(std::move(base_url)), log_(log) {}

CentralLoginResult CentralLogin::autenticar(std::string_view email,
                                            std::string_view password) const {
  // Both checks come before the request is built, so the password never leaves for an address that
  // fails them.
  if (email.empty() || password.empty()) return failure(kCamposIncompletos, "warning");
  if (!es_url_central_segura(base_url_)) return failure(kConfiguracionInsegura);

  HttpRequest req = HttpRequest::make("POST", base_url_ + "/api/auth/login", kTimeout);
  req.total_timeout = kTimeout;
  req.json_body = json{{"email", email}, {"password", password}, {"hardware_id", kHardwareId}};
  const HttpResult result = http_.send(req);

  // Shared by a failed exchange and a 200 reply that is not JSON: the detail goes to the log, and
  // the user sees one fixed text.
  auto unreachable = [this](const std::string& error) {
    log_.line("Error conectando con el Servidor Central (", base_url_, "): ", error);
    return failure(kSinConexionLogin);
  };
  if (!result.has_reply()) return unreachable(result.error().message);

  const HttpReply& reply = result.reply();
  if (reply.status != 200) {
    // An error status with a JSON object shows the server's own message, or kAccesoDenegado if it
    // has none. Any other body gives the generic server error.
    const auto data = reply.json_object();
    if (!data) return failure(kErrorServidorCentral);
    return failure(reply_message(*data, kAccesoDenegado));
  }

  const auto parsed = reply.json();
  if (!parsed) return unreachable("la respuesta no es JSON");
  // A reply that is valid JSON but not an object, such as a list, becomes an empty object, so the
  // lookup of "success" finds nothing and the sign-in fails.
  const json data = parsed->is_object() ? *parsed : json::object();
  const auto success = data.find("success");
  // Only the JSON boolean true counts; 1 or "true" is a failure.
  const bool succeeded = success != data.end() && success->is_boolean() && success->get<bool>();
  if (!succeeded) {
    if (!parsed->is_object()) return failure(kErrorAutenticacion);
    return failure(reply_message(data, kErrorAutenticacion));
  }

  auto grant = read_grant(data);
  if (!grant) {
    log_.line("Respuesta del Servidor Central sin user_data utilizable (", base_url_, ")");
    return failure(kRespuestaFueraDeContrato);
  }
  CentralLoginResult ok;
  ok.ok = true;
  ok.grant = std::move(*grant);
  return ok;
}

void cachear_inicio_sesion(const CentralLoginGrant& grant, std::string_view password,
                           TenantRegistry& registry, SettingsStore& settings) {
  registry.actualizar_dsn_clinica(grant.clinica_id, grant.db_url);
  registry.guardar_staff(grant.clinica_id, grant.email, grant.display_name, grant.consultorio,
                         grant.role);
  if (grant.backup_token && grant.kdf_salt) {
    // If derivar_clave throws, the connection string and staff data above have already been handed
    // to the registry, but neither the backup token nor primary_clinica_id is written.
    const std::string clave = derivar_clave(password, *grant.kdf_salt);
    registry.guardar_backup_token(grant.clinica_id, *grant.backup_token, grant.kdf_salt, clave);
  }
  settings.set("primary_clinica_id", grant.clinica_id);
}

}  // namespace orvalis
