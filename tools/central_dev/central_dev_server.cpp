/*
 * Serves a JSON API for sign-in, user management, backup uploads and version lookup, with its
 * lasting records in CentralStore. The constructor prepares the data folder, opens the store and
 * registers the routes; bind() and listen(), or start(), then serve them. Sign-in hands out the
 * two tokens the protected routes ask for: the API token acts for a person, the backup token for a
 * clinic. Those handlers check the token before they change anything, and answer through reply()
 * or fail(). Handlers may run on several httplib threads at once; they share store_ and options_,
 * which they only read.
 */
#include "central_dev/central_dev_server.h"

#include <httplib.h>
#include <libpq-fe.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace orvalis::central_dev {
namespace {

using nlohmann::json;

constexpr std::string_view kRoles[] = {"admin", "medico", "secretaria"};

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void fail(httplib::Response& res, int status, std::string_view message) {
  reply(res, status, json{{"success", false}, {"message", message}});
}

// Gives an empty string when the header is missing, has another scheme or holds nothing after the
// prefix. The match is case-sensitive: "bearer abc" gives nothing. The store refuses an empty
// token, so callers need no check of their own.
std::string bearer_token(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (header.size() <= kPrefix.size() || header.compare(0, kPrefix.size(), kPrefix) != 0) {
    return {};
  }
  return header.substr(kPrefix.size());
}

std::optional<json> body_object(const httplib::Request& req) {
  // The false argument turns parse exceptions off, so malformed text comes back as a discarded
  // value and leads to a 400 instead of the exception handler's 500.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

// A missing key and a value of another type both read as empty, so {"email": 5} is answered like a
// request without an email.
std::string string_field(const json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> optional_field(const json& body, const char* key) {
  std::string value = string_field(body, key);
  if (value.empty()) return std::nullopt;
  return value;
}

json null_or(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Letters, digits, ".", "_" and "-" only: a received name never leaves its
// folder nor starts with a dot.
std::string safe_file_name(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  // The cut at 120 counts bytes, and a two-byte UTF-8 letter becomes two underscores. "..cfg" ends
  // as "_.cfg", because the loop below stops once the first character is no dot.
  for (char c : name.substr(0, 120)) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    out.push_back(ok ? c : '_');
  }
  while (!out.empty() && out.front() == '.') out.front() = '_';
  return out.empty() ? "backup.enc" : out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// Lets libpq split the string, copies out the five values used here and requires all but the port,
// the password included.
std::optional<DbCredentials> parse_pg_dsn(const std::string& dsn, std::string* error) {
  char* raw_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(dsn.c_str(), &raw_error);
  if (options == nullptr) {
    if (error) *error = raw_error ? raw_error : "connection string not understood";
    PQfreemem(raw_error);
    return std::nullopt;
  }
  DbCredentials c;
  // The array ends with an entry whose keyword is null. Options that the string did not set have a
  // null val, which must not be turned into a string.
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string_view key = o->keyword;
    if (key == "user") c.user = o->val;
    if (key == "password") c.password = o->val;
    if (key == "host") c.host = o->val;
    if (key == "port") c.port = o->val;
    if (key == "dbname") c.database = o->val;
  }
  PQconninfoFree(options);
  if (c.user.empty() || c.password.empty() || c.host.empty() || c.database.empty()) {
    if (error) *error = "the connection string needs user, password, host and dbname";
    return std::nullopt;
  }
  return c;
}

// The comma expression creates the folder before options is moved from, and options_ is declared
// before store_, so the folder exists by the time the store opens central_dev.db in it. Reordering
// these members would break this.
CentralDevServer::CentralDevServer(ServerOptions options)
    : options_((std::filesystem::create_directories(options.data_dir), std::move(options))),
      store_(options_.data_dir / "central_dev.db", options_.bcrypt_cost),
      http_(std::make_unique<httplib::Server>()) {
  routes();
}

// The serving thread uses http_ and store_, so it must have ended before the members are
// destroyed; a std::thread still joinable at that point would also terminate the program.
CentralDevServer::~CentralDevServer() { stop(); }

int CentralDevServer::bind(const std::string& host, int port) {
  if (port == 0) return http_->bind_to_any_port(host);
  return http_->bind_to_port(host, port) ? port : -1;
}

bool CentralDevServer::listen() { return http_->listen_after_bind(); }

int CentralDevServer::start(const std::string& host, int port) {
  const int bound = bind(host, port);
  if (bound < 0) return -1;
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  // stop() does nothing before the server runs; connections already queue.
  while (!http_->is_running()) std::this_thread::yield();
  return bound;
}

// May be called again, as the destructor does after an explicit stop(): the thread is joined only
// while it is joinable.
void CentralDevServer::stop() {
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

void CentralDevServer::routes() {
  httplib::Server& s = *http_;
  s.set_tcp_nodelay(true);
  s.set_payload_max_length(options_.max_upload_bytes);
  s.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          std::cout << "central-dev: error in " << req.method << ' ' << req.path << ": " << e.what()
                    << std::endl;
        }
        fail(res, 500, "Error interno del servidor central de desarrollo");
      });
  // This also runs for statuses set by fail(), so an existing body is left alone; otherwise the
  // route message would replace the handler's own.
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) fail(res, res.status, "Ruta no encontrada");
  });

  s.Post("/api/auth/login", [this](const auto& q, auto& r) { sign_in(q, r); });
  s.Get(R"(/api/clinicas/([^/]+)/usuarios)", [this](const auto& q, auto& r) { list_users(q, r); });
  s.Post(R"(/api/clinicas/([^/]+)/usuarios)",
         [this](const auto& q, auto& r) { create_user(q, r); });
  // The second group admits just three words. user_operation() relies on that when it treats
  // whatever is left as eliminar.
  s.Post(R"(/api/usuarios/([^/]+)/(cambiar_password|toggle_activo|eliminar))",
         [this](const auto& q, auto& r) { user_operation(q, r); });
  s.Post(R"(/api/clinicas/([^/]+)/backup_token/revocar)",
         [this](const auto& q, auto& r) { revoke_token(q, r); });
  s.Post(R"(/api/backups/([^/]+)/upload)", [this](const auto& q, auto& r) { upload(q, r); });
  s.Get("/api/version/latest", [this](const auto& q, auto& r) { latest_version(q, r); });
}

void CentralDevServer::sign_in(const httplib::Request& req, httplib::Response& res) {
  const auto body = body_object(req);
  if (!body) return fail(res, 400, "Solicitud inválida");
  const std::string email = string_field(*body, "email");
  const std::string password = string_field(*body, "password");
  if (email.empty() || password.empty()) return fail(res, 400, "Faltan email o contraseña");

  const auto account = store_.find_account(email);
  // The password is checked first, so that a wrong one says nothing about
  // whether the account exists or is enabled.
  if (!account || !store_.check_password(email, password)) {
    return fail(res, 401, "Email o contraseña incorrectos");
  }
  if (!account->activo) return fail(res, 403, "Usuario inactivo. Contacte al administrador.");
  const auto clinic = store_.find_clinic(account->clinica_id);
  if (!clinic) return fail(res, 500, "La clínica del usuario no existe");

  json user_data = {
      {"clinica_id", account->clinica_id},
      {"email", account->email},
      {"role", account->role},
      {"display_name", account->notas},
      {"notas", account->notas},
      {"consultorio", null_or(account->consultorio)},
      {"medico_asignado", null_or(account->medico_asignado)},
      {"clinica_nombre", clinic->nombre},
  };
  // Each sign-in issues a new API token, whereas the backup token is the clinic's existing one and
  // is made only if there is none, so users of one clinic share it.
  json out = {
      {"success", true},
      {"user_data", std::move(user_data)},
      {"api_token", store_.issue_api_token(account->email)},
      {"backup_token", store_.ensure_backup_token(account->clinica_id)},
      {"kdf_salt", clinic->kdf_salt},
  };
  if (const auto& c = options_.db_credentials) {
    json creds = {
        {"user", c->user}, {"password", c->password}, {"host", c->host}, {"database", c->database}};
    if (!c->port.empty()) creds["port"] = c->port;
    out["db_credentials"] = std::move(creds);
  }
  reply(res, 200, out);
}

namespace {

// The API token's account, when it may act on `clinica_id`; otherwise the
// refusal is already in `res`.
std::optional<Account> authorize(CentralStore& store, const httplib::Request& req,
                                 httplib::Response& res, std::string_view clinica_id,
                                 bool admin_only) {
  // The order decides the answer: an unknown, expired or disabled caller gets 401, and a caller
  // from another clinic gets 403 before the role is looked at. Callers return at once on nullopt,
  // because the response is already filled.
  auto account = store.account_for_api_token(bearer_token(req));
  if (!account || !account->activo) {
    fail(res, 401, "Token inválido o vencido");
    return std::nullopt;
  }
  if (account->clinica_id != clinica_id) {
    fail(res, 403, "Sin acceso a esta clínica");
    return std::nullopt;
  }
  if (admin_only && account->role != "admin") {
    fail(res, 403, "Solo un administrador puede hacer esto");
    return std::nullopt;
  }
  return account;
}

}  // namespace

void CentralDevServer::list_users(const httplib::Request& req, httplib::Response& res) {
  const std::string clinica_id = req.matches[1];
  if (!authorize(store_, req, res, clinica_id, false)) return;
  json usuarios = json::array();
  for (const Account& a : store_.list_accounts(clinica_id)) {
    usuarios.push_back({{"username", a.email},
                        {"email", a.email},
                        {"role", a.role},
                        {"activo", a.activo},
                        {"display_name", a.notas},
                        {"notas", a.notas},
                        {"consultorio", null_or(a.consultorio)},
                        {"medico_asignado", null_or(a.medico_asignado)}});
  }
  reply(res, 200, json{{"success", true}, {"usuarios", std::move(usuarios)}});
}

void CentralDevServer::create_user(const httplib::Request& req, httplib::Response& res) {
  const std::string clinica_id = req.matches[1];
  if (!authorize(store_, req, res, clinica_id, true)) return;
  const auto body = body_object(req);
  if (!body) return fail(res, 400, "Solicitud inválida");
  Account a;
  a.email = string_field(*body, "email");
  a.role = string_field(*body, "role");
  // Taken from the path that authorize() checked and not from the body, so an administrator cannot
  // create users in another clinic.
  a.clinica_id = clinica_id;
  a.notas = string_field(*body, "notas");
  a.consultorio = optional_field(*body, "consultorio");
  a.medico_asignado = optional_field(*body, "medico_asignado");
  const std::string password = string_field(*body, "password");
  if (a.email.empty() || password.empty()) return fail(res, 400, "Faltan email o contraseña");
  if (std::find(std::begin(kRoles), std::end(kRoles), a.role) == std::end(kRoles)) {
    return fail(res, 400, "Rol inválido. Debe ser: admin, medico o secretaria");
  }
  // The store looks for a duplicate in the same transaction as the insert, so of two simultaneous
  // requests for one email the later gets 409.
  if (store_.create_account(a, password) == StoreStatus::kExists) {
    return fail(res, 409, "El usuario ya existe");
  }
  reply(res, 200, json{{"success", true}, {"message", "Usuario creado exitosamente"}});
}

// The path names no clinic, so the actor's own is compared with the target's. authorize() does not
// fit here: it answers 403 for a foreign clinic, while this must give the same 404 as for an
// unknown user, and before the role check.
void CentralDevServer::user_operation(const httplib::Request& req, httplib::Response& res) {
  const std::string email = req.matches[1];
  const std::string operation = req.matches[2];
  const auto target = store_.find_account(email);
  auto actor = store_.account_for_api_token(bearer_token(req));
  if (!actor || !actor->activo) return fail(res, 401, "Token inválido o vencido");
  // Another clinic's user is reported as missing: nothing leaks across.
  if (!target || target->clinica_id != actor->clinica_id) {
    return fail(res, 404, "Usuario no encontrado");
  }
  if (actor->role != "admin") return fail(res, 403, "Solo un administrador puede hacer esto");

  if (operation == "cambiar_password") {
    const auto body = body_object(req);
    const std::string password = body ? string_field(*body, "new_password") : "";
    if (password.empty()) return fail(res, 400, "Falta la nueva contraseña");
    (void)store_.set_password(email, password);
    return reply(res, 200, json{{"success", true}, {"message", "Contraseña actualizada"}});
  }
  // The request gives the wanted state, despite the name: sending true twice leaves the user
  // active.
  if (operation == "toggle_activo") {
    const auto body = body_object(req);
    const auto activo = body ? body->find("activo") : json::const_iterator();
    // The test of body must stay first: without a body the iterator is a mere default and
    // body->end() would read an empty optional.
    if (!body || activo == body->end() || !activo->is_boolean()) {
      return fail(res, 400, "El campo activo debe ser true o false");
    }
    if (email == actor->email && !activo->get<bool>()) {
      return fail(res, 400, "No podés desactivar tu propio usuario");
    }
    (void)store_.set_activo(email, activo->get<bool>());
    return reply(
        res, 200,
        json{{"success", true},
             {"activo", activo->get<bool>()},
             {"message", activo->get<bool>() ? "Usuario activado" : "Usuario desactivado"}});
  }
  if (email == actor->email) return fail(res, 400, "No podés eliminar tu propio usuario");
  (void)store_.delete_account(email);
  reply(res, 200, json{{"success", true}, {"message", "Usuario eliminado"}});
}

void CentralDevServer::revoke_token(const httplib::Request& req, httplib::Response& res) {
  const std::string clinica_id = req.matches[1];
  if (!authorize(store_, req, res, clinica_id, true)) return;
  // Uploads with the old token fail from now on. The clinic gets a new one when one of its users
  // next signs in, through ensure_backup_token().
  if (!store_.revoke_backup_token(clinica_id)) return fail(res, 404, "Clínica no encontrada");
  reply(res, 200, json{{"success", true}, {"message", "Token de backup revocado"}});
}

// Authenticates with the clinic's backup token instead of a user's, then checks both parts and the
// declared checksum. The file is written first and recorded after that, so a failed write leaves
// no row in backups.
void CentralDevServer::upload(const httplib::Request& req, httplib::Response& res) {
  const std::string clinica_id = req.matches[1];
  if (!store_.backup_token_matches(clinica_id, bearer_token(req))) {
    return fail(res, 401, "Token de backup inválido o revocado");
  }
  if (!req.is_multipart_form_data() || !req.has_file("file") || !req.has_file("meta")) {
    return fail(res, 400, "Se esperaban las partes file y meta");
  }
  const httplib::MultipartFormData file = req.get_file_value("file");
  json meta = json::parse(req.get_file_value("meta").content, nullptr, false);
  if (meta.is_discarded() || !meta.is_object()) return fail(res, 400, "meta no es JSON");
  // sha256_hex() yields lowercase, so the declared digest is lowered to accept either case. A
  // missing one is empty and cannot match.
  const std::string declared = lower(string_field(meta, "sha256"));
  const std::string actual = sha256_hex(file.content);
  if (declared != actual) return fail(res, 400, "El SHA-256 no coincide con el archivo recibido");
  const auto version = meta.find("crypto_version");
  // A crypto_version that is absent or no integer, such as "2" in quotes, is recorded as 0.
  const int crypto_version =
      version != meta.end() && version->is_number_integer() ? version->get<int>() : 0;

  const std::filesystem::path folder = options_.data_dir / "backups" / safe_file_name(clinica_id);
  std::filesystem::create_directories(folder);
  // The 6 random bytes become 8 characters in front, which keeps uploads with the same file name
  // apart. record_backup() gets the name as it was sent, next to the path used on disk.
  const std::string name = random_token(6) + "_" + safe_file_name(file.filename);
  const std::filesystem::path path = folder / name;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
    // Data may still sit in the stream's buffer; flushing here lets a full disk show up before the
    // backup is recorded and confirmed.
    if (!out.flush()) return fail(res, 500, "No se pudo guardar el backup");
  }
  const std::int64_t id = store_.record_backup(clinica_id, file.filename, path, actual,
                                               static_cast<std::int64_t>(file.content.size()),
                                               crypto_version, string_field(meta, "origen"));
  reply(res, 200,
        json{{"success", true},
             {"message", "Backup recibido"},
             {"backup_id", id},
             {"sha256", actual}});
}

void CentralDevServer::latest_version(const httplib::Request&, httplib::Response& res) {
  json out = {{"success", true}, {"version", options_.latest_version}};
  if (!options_.download_url.empty()) out["download_url"] = options_.download_url;
  reply(res, 200, out);
}

}  // namespace orvalis::central_dev
