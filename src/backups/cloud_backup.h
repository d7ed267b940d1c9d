// `cloud_backup`: the encrypted upload of one local backup to the central
// account server, POST {CENTRAL_SERVER_URL}/api/backups/{clinica_id}/upload
// with the clinic's cached upload token, as multipart parts `file` (the
// encrypted copy, streamed from disk) and `meta` ({"sha256", "crypto_version",
// "origen"}).
//
// Memory: neither the encryption nor the upload holds the backup in memory;
// a 1 GB backup costs a few hundred kilobytes of buffers.
//
// Thread-safe; keeps no state. Everything passed in must outlive it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "data/tenant_registry.h"
#include "shell/http_client.h"
#include "shell/settings.h"

namespace orvalis {

inline constexpr std::string_view kSinCredencialesNube =
    "No hay credenciales de backup en la nube cacheadas -- iniciá sesión de nuevo.";

// (success, message): message is none on success and when the switch is off.
struct CloudUploadResult {
  bool success = false;
  std::optional<std::string> message;
};

class CloudBackup {
 public:
  // `central_server_url` without a trailing slash is used as given.
  CloudBackup(SettingsStore& settings, TenantRegistry& registry, const HttpClient& http,
              std::string central_server_url);
  CloudBackup(const CloudBackup&) = delete;
  CloudBackup& operator=(const CloudBackup&) = delete;

  // Switch `cloud_backup_enabled` off: (false, none), nothing else happens.
  // No cached credentials: (false, kSinCredencialesNube), nothing encrypted
  // or sent. Otherwise encrypts `backup_path` into `backup_path`.enc, sends
  // it (60 s time-out for connecting and for each wait) and answers
  //   (true, none)                                       status 200, success true
  //   (false, "Error del servidor de backups: {m}")      any other reply; {m} its
  //                                                      JSON `message`, else "HTTP <status>"
  //   (false, "No se pudo conectar con el servidor de backups: {e}")
  //   (false, "Error al cifrar/subir el backup: {e}")    encrypting, reading, writing
  // The `.enc` file is removed on every path. An error reading the tenant
  // registry (DbError) reaches the caller.
  CloudUploadResult subir_backup(std::string_view clinica_id,
                                 const std::filesystem::path& backup_path) const;

 private:
  SettingsStore& settings_;
  TenantRegistry& registry_;
  const HttpClient& http_;
  std::string central_server_url_;
};

}  // namespace orvalis
