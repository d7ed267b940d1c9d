// `rpi_manager`: remote control of the waiting-room display devices over
// SSH (reachability, restart, status, pushing a new device token into the
// device's start-up files), one new connection per operation.
//
// Each operation takes the device's address and optionally a user name and
// password; an empty or missing one falls back to the defaults fixed at
// construction (the constructor's, else RPI_SSH_DEFAULT_USER and
// RPI_SSH_DEFAULT_PASSWORD). Connections time out after 3 s (`ping`) or
// 5 s (the others), and a whole operation never waits on the device beyond
// `operation_bound` (15 s by default) plus the 1-second pause of a restart.
//
// Host keys: the first key an address presents is recorded in
// DATA_DIR/rpi_known_hosts (mode 600); a later connection that presents
// another key fails like any connection error, with a message that says
// the key changed.
//
// Failures: no operation throws; every error (network, authentication,
// host key, channel, time-out) becomes the operation's failure result, and
// the messages never carry a password.
//
// Thread safety: one instance serves every request thread; it holds no
// mutable state but the shared known-hosts record, which serialises itself.
// `config` and `log` must outlive it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "devices/ssh_connection.h"
#include "shell/config.h"
#include "shell/logger.h"

namespace orvalis {

inline constexpr std::string_view kKnownHostsFileName = "rpi_known_hosts";

// (success flag, message) of reboot and update_token.
struct [[nodiscard]] DeviceCommandResult {
  bool success = false;
  std::string message;
};

// get_info: on success the device's uptime and log text; on failure
// uptime "Error" and logs "Error de conexión SSH: {e}".
struct [[nodiscard]] DeviceInfo {
  bool success = false;
  std::string uptime;
  std::string logs;
};

struct RPiManagerOptions {
  int port = 22;  // devices listen on 22; tests point it at their own sshd
  std::chrono::seconds operation_bound{15};
};

class RPiManager {
 public:
  RPiManager(const Config& config, Logger& log,
             const std::optional<std::string>& username = std::nullopt,
             const std::optional<std::string>& password = std::nullopt,
             RPiManagerOptions options = {});
  RPiManager(const RPiManager&) = delete;
  RPiManager& operator=(const RPiManager&) = delete;

  const std::string& default_username() const { return default_username_; }
  const std::filesystem::path& known_hosts_path() const { return known_hosts_.path(); }

  // Clears the host key recorded for the address (it passes to another
  // device); the next connection records the key it meets. Errors are
  // logged ("No se pudo olvidar la clave SSH de {ip}: {e}").
  void olvidar_clave_host(std::string_view ip_address) const;

  // True when a session opens and authenticates within 3 s; otherwise
  // false, logging "Ping failed for {ip}: {e}".
  bool ping(std::string_view ip_address, const std::optional<std::string>& username = std::nullopt,
            const std::optional<std::string>& password = std::nullopt) const;

  // Sends `sudo -S reboot` with the password on its standard input and
  // does not wait for it. "Reinicio enviado con éxito" or "Error al
  // reiniciar: {e}".
  DeviceCommandResult reboot(std::string_view ip_address,
                             const std::optional<std::string>& username = std::nullopt,
                             const std::optional<std::string>& password = std::nullopt) const;

  // Rewrites the display page address in the device's start-up files to
  // http://{base host}/tv/{new_token} (base host: `server_ip`, else
  // RPI_TV_BASE_HOST), then restarts it as reboot does. "Token actualizado
  // y TV reiniciada" or "Error al actualizar token: {e}". A token or host
  // with a control character (a newline) is refused before connecting.
  DeviceCommandResult update_token(
      std::string_view ip_address, std::string_view new_token,
      const std::optional<std::string>& username = std::nullopt,
      const std::optional<std::string>& password = std::nullopt,
      const std::optional<std::string>& server_ip = std::nullopt) const;

  // `uptime -p` ("Desconocido" when empty) and the recent journal without
  // WhatsApp lines ("No hay logs recientes o no hay permisos." when empty).
  DeviceInfo get_info(std::string_view ip_address,
                      const std::optional<std::string>& username = std::nullopt,
                      const std::optional<std::string>& password = std::nullopt) const;

 private:
  SshTarget target(std::string_view ip_address, const std::optional<std::string>& username,
                   const std::optional<std::string>& password) const;
  SshConnection connect(const SshTarget& target, std::chrono::seconds connect_timeout) const;
  // The restart request on an open connection.
  void send_reboot(SshConnection& connection, const SshTarget& target) const;

  const Config& config_;
  Logger& log_;
  std::string default_username_;
  std::string default_password_;
  RPiManagerOptions options_;
  mutable KnownHostsFile known_hosts_;
};

}  // namespace orvalis
