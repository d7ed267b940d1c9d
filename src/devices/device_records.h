// The waiting-room display devices of the local account store (table
// `rpis` of `users.db`, created and migrated by AuthService at start-up, so
// the account store is built before this). Where the table lives:
// account_db.h.
//
// Failures: no operation throws, except the sealing of an SSH password in
// crear_rpi and actualizar_rpi_nombre, which throws FernetKeyError for an
// unusable installation key. A failure becomes the operation's failure
// result, its transaction is rolled back and a log line with the error's
// text is written (see each operation).
//
// Secrets: SSH passwords are sealed with the installation key in the
// database and opened in results; they are never logged.
//
// Thread safety: one instance serves every request thread; its only state
// is fixed at construction. `config`, `sealer` and `log` must outlive it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/db_target.h"
#include "shell/config.h"
#include "shell/crypto_utils.h"
#include "shell/logger.h"

namespace orvalis {

// crear_rpi: on success `value` is the new device token, otherwise the
// error's text.
struct [[nodiscard]] RpiCreation {
  bool success = false;
  std::string value;
};

// A waiting-room display device ("turnero digital").
struct Rpi {
  std::int64_t id = 0;
  std::string nombre;
  std::optional<std::string> nombre_visible;
  std::string token;
  std::string clinica_id;
  std::optional<std::string> medico_asignado;
  std::optional<std::string> vpn_ip;
  std::optional<std::string> ssh_user;
  std::optional<std::string> ssh_pass;  // opened
  std::optional<std::string> fecha_registro;
  std::optional<std::string> ultima_conexion;

  nlohmann::ordered_json to_json() const;  // includes ssh_pass: never send it to a page
};

class DeviceRecords {
 public:
  DeviceRecords(const Config& config, SecretSealer& sealer, Logger& log);
  DeviceRecords(const DeviceRecords&) = delete;
  DeviceRecords& operator=(const DeviceRecords&) = delete;

  // A new device with a fresh 16-character URL-safe token; nombre_visible
  // is `nombre`; the SSH password is sealed first (empty: null). On failure
  // (a repeated token included) (false, error text), log "Error creando
  // RPi: ...". Throws FernetKeyError when the password cannot be sealed.
  RpiCreation crear_rpi(std::string_view nombre, std::string_view clinica_id,
                        const std::optional<std::string>& medico_asignado = std::nullopt,
                        const std::optional<std::string>& vpn_ip = std::nullopt,
                        const std::optional<std::string>& ssh_user = std::nullopt,
                        const std::optional<std::string>& ssh_pass = std::nullopt,
                        const DbTarget& target = {}) const;
  // The clinic's devices (every device when clinica_id is null or empty),
  // newest fecha_registro first; empty on error (log "Error listando RPis: ...").
  std::vector<Rpi> listar_rpis(const std::optional<std::string>& clinica_id = std::nullopt,
                               const DbTarget& target = {}) const;
  // nullopt when no device has the token or on error (log "Error buscando
  // RPi por token: ...").
  std::optional<Rpi> get_rpi_by_token(std::string_view token, const DbTarget& target = {}) const;
  // True when a device with the token exists; false otherwise or on error
  // (log "Error actualizando vpn_ip de RPi: ...").
  bool actualizar_vpn_ip(std::string_view token, const std::optional<std::string>& vpn_ip,
                         const DbTarget& target = {}) const;
  // True when the device was deleted; false otherwise or on error (log
  // "Error eliminando RPi: ...").
  bool eliminar_rpi(std::int64_t rpi_id, const DbTarget& target = {}) const;
  // Overwrites the device's values, nulls included (a null ssh_pass erases
  // the stored one); an empty `token` keeps the device's token. True when
  // the device exists; false otherwise, for a token another device has, or
  // on error (log "Error actualizando nombre de RPi: ..."). Throws
  // FernetKeyError when the password cannot be sealed.
  bool actualizar_rpi_nombre(std::int64_t rpi_id, std::string_view nombre,
                             const std::optional<std::string>& nombre_visible,
                             const std::optional<std::string>& medico_asignado,
                             const std::optional<std::string>& token = std::nullopt,
                             const std::optional<std::string>& vpn_ip = std::nullopt,
                             const std::optional<std::string>& ssh_user = std::nullopt,
                             const std::optional<std::string>& ssh_pass = std::nullopt,
                             const DbTarget& target = {}) const;

  // A new device token: 12 bytes of the system's random source as 16
  // characters of URL-safe Base64 (A-Z a-z 0-9 - _).
  static std::string generate_device_token();

 private:
  template <typename Block>
  decltype(auto) with_connection(const DbTarget& target, Block&& block) const;

  const Config& config_;
  SecretSealer& sealer_;
  Logger& log_;
  std::filesystem::path users_db_path_;
};

}  // namespace orvalis
