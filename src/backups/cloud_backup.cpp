/*
 * Sends an encrypted copy of one local backup to the central server and turns the outcome into a
 * result the caller can show. Control runs through a chain of early returns: the settings switch,
 * the clinic's cached token and key, encryption, transport, then the server's reply. The encrypted
 * copy is tied to a scope guard and lasts for one call, while the backup itself is just read.
 */
#include "backups/cloud_backup.h"

#include <nlohmann/json.hpp>

#include "backups/cloud_backup_crypto.h"

namespace orvalis {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kUploadTimeout{60};

// Removes the encrypted copy however the upload ends.
class EncGuard {
 public:
  explicit EncGuard(fs::path path) : path_(std::move(path)) {}
  ~EncGuard() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  // A copied guard would delete the file as soon as the first of the two died, possibly while the
  // upload still reads it.
  EncGuard(const EncGuard&) = delete;
  EncGuard& operator=(const EncGuard&) = delete;

 private:
  fs::path path_;
};

std::string reply_message(const HttpReply& reply) {
  if (auto body = reply.json_object()) {
    const auto it = body->find("message");
    if (it != body->end() && it->is_string() && !it->get<std::string>().empty()) {
      return it->get<std::string>();
    }
  }
  return "HTTP " + std::to_string(reply.status);
}

// Needs status 200 and a JSON boolean: a 204, or a body where "success" is the string "true",
// counts as failure.
bool reply_succeeded(const HttpReply& reply) {
  if (reply.status != 200) return false;
  const auto body = reply.json_object();
  if (!body) return false;
  const auto it = body->find("success");
  return it != body->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

CloudBackup::CloudBackup(SettingsStore& settings, TenantRegistry& registry, const HttpClient& http,
                         std::string central_server_url)
    : settings_(settings),
      registry_(registry),
      http_(http),
      central_server_url_(std::move(central_server_url)) {}

CloudUploadResult CloudBackup::subir_backup(std::string_view clinica_id,
                                            const fs::path& backup_path) const {
  const auto enabled = settings_.get("cloud_backup_enabled");
  // A value of another type, such as the string "true", counts as off.
  if (!enabled.is_boolean() || !enabled.get<bool>()) return {false, std::nullopt};

  const auto creds = registry_.obtener_backup_token(clinica_id);
  if (!creds || !creds->token || creds->token->empty() || !creds->clave_derivada ||
      creds->clave_derivada->empty()) {
    return {false, std::string(kSinCredencialesNube)};
  }

  fs::path enc_path = backup_path;
  enc_path += ".enc";
  // Set up before encryption starts, so it covers a failure there too; it lives until the return,
  // after send() is done with the file.
  EncGuard guard(enc_path);
  ArchivoCifrado cifrado;
  try {
    cifrado = cifrar_archivo(backup_path, *creds->clave_derivada);
  } catch (const std::exception& e) {
    return {false, std::string("Error al cifrar/subir el backup: ") + e.what()};
  }

  // The keys in this order, as the server reads them.
  nlohmann::ordered_json meta;
  meta["sha256"] = cifrado.sha256_hex;
  meta["crypto_version"] = kCloudBackupCryptoVersion;
  meta["origen"] = "desktop";

  HttpRequest request = HttpRequest::make(
      "POST",
      central_server_url_ + "/api/backups/" + percent_encode_segment(clinica_id) + "/upload",
      kUploadTimeout);
  request.bearer_token = *creds->token;
  MultipartPart file;
  file.name = "file";
  // The bare file name goes out as the part's name, without the local folder.
  file.filename = cifrado.path.filename().string();
  file.content_type = "application/octet-stream";
  file.data_file = cifrado.path;
  request.multipart.push_back(std::move(file));
  request.multipart.push_back(MultipartPart{"meta", meta.dump(), "", ""});

  const HttpResult result = http_.send(request);
  if (!result.has_reply()) {
    return {false, "No se pudo conectar con el servidor de backups: " + result.error().message};
  }
  if (reply_succeeded(result.reply())) return {true, std::nullopt};
  return {false, "Error del servidor de backups: " + reply_message(result.reply())};
}

}  // namespace orvalis
