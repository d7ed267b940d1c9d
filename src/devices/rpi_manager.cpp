/*
 * Carries out remote operations on display devices by opening a fresh SSH connection, sending
 * commands over it and turning exceptions into result values. Credentials pass through target,
 * which fills gaps from the stored defaults, and connect then starts the clock that bounds the
 * whole operation. Both reboot and update_token end in send_reboot, which does not wait for an
 * outcome. The connections share one known-hosts record, so even a ping can record the key of a
 * new address.
 */
#include "devices/rpi_manager.h"

#include "devices/device_commands.h"
#include "shell/text_util.h"

namespace orvalis {

namespace {

constexpr std::chrono::seconds kPingTimeout{3};
constexpr std::chrono::seconds kConnectTimeout{5};
// Lets the restart request reach the device before the connection closes.
constexpr std::chrono::milliseconds kRebootLinger{1000};

constexpr std::string_view kUnknownUptime = "Desconocido";
constexpr std::string_view kNoLogs = "No hay logs recientes o no hay permisos.";

// An empty string counts as missing here, so a blank user name or password from a caller selects
// the default.
std::string or_default(const std::optional<std::string>& value, const std::string& fallback) {
  return value && !value->empty() ? *value : fallback;
}

// The device's text as valid UTF-8 (it reaches JSON answers): a byte that
// starts no valid sequence becomes U+FFFD.
std::string valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
    // continuation byte such as 0x82 matches no pattern and gives 0.
    const std::size_t len = lead < 0x80         ? 1
                            : lead >> 5 == 0x6  ? 2
                            : lead >> 4 == 0xe  ? 3
                            : lead >> 3 == 0x1e ? 4
                                                : 0;
    // The length check comes first because substr would silently shorten a sequence cut off at the
    // end of the text.
    if (len != 0 && i + len <= text.size() && is_valid_utf8(text.substr(i, len))) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      // Only one byte is skipped, so that a valid character right after a broken lead is not lost.
      // A text ending in the cut sequence E2 82 therefore yields two replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Unlike or_default, this keeps an empty string that was given: only an absent value falls back to
// the setting.
std::string fixed_or_setting(const std::optional<std::string>& given, const std::string& setting) {
  return given ? *given : setting;
}

}  // namespace

RPiManager::RPiManager(const Config& config, Logger& log,
                       const std::optional<std::string>& username,
                       const std::optional<std::string>& password, RPiManagerOptions options)
    : config_(config),
      log_(log),
      default_username_(fixed_or_setting(username, config.RPI_SSH_DEFAULT_USER)),
      default_password_(fixed_or_setting(password, config.RPI_SSH_DEFAULT_PASSWORD)),
      options_(options),
      known_hosts_(config.DATA_DIR / kKnownHostsFileName) {}

SshTarget RPiManager::target(std::string_view ip_address,
                             const std::optional<std::string>& username,
                             const std::optional<std::string>& password) const {
  return {std::string(ip_address), options_.port, or_default(username, default_username_),
          or_default(password, default_password_)};
}

SshConnection RPiManager::connect(const SshTarget& target,
                                  std::chrono::seconds connect_timeout) const {
  // The deadline is fixed here, so connecting, logging in and every later command on this
  // connection draw on the same operation_bound. connect_timeout limits each single step,
  // including the opening of channels.
  return SshConnection(target, connect_timeout,
                       SshConnection::Clock::now() + options_.operation_bound, known_hosts_);
}

void RPiManager::send_reboot(SshConnection& connection, const SshTarget& target) const {
  // sudo -S reads the password as one line from standard input, hence the newline. A normal return
  // means the request was sent, not that the device restarted.
  connection.send(kRebootCommand, target.password + "\n", kRebootLinger);
}

// Failing to clear the key is only logged, so the caller cannot tell from the return whether the
// old key is still recorded.
void RPiManager::olvidar_clave_host(std::string_view ip_address) const {
  try {
    known_hosts_.forget(ip_address, options_.port);
  } catch (const std::exception& e) {
    log_.line("No se pudo olvidar la clave SSH de ", ip_address, ": ", e.what());
  }
}

bool RPiManager::ping(std::string_view ip_address, const std::optional<std::string>& username,
                      const std::optional<std::string>& password) const {
  try {
    // The constructor does the whole test, since it throws unless connection, host key and login
    // all succeed; no command is run.
    SshConnection connection = connect(target(ip_address, username, password), kPingTimeout);
    return true;
  } catch (const std::exception& e) {
    log_.line("Ping failed for ", ip_address, ": ", e.what());
    return false;
  }
}

DeviceCommandResult RPiManager::reboot(std::string_view ip_address,
                                       const std::optional<std::string>& username,
                                       const std::optional<std::string>& password) const {
  try {
    const SshTarget t = target(ip_address, username, password);
    SshConnection connection = connect(t, kConnectTimeout);
    send_reboot(connection, t);
    return {true, "Reinicio enviado con éxito"};
  } catch (const std::exception& e) {
    return {false, std::string("Error al reiniciar: ") + e.what()};
  }
}

DeviceCommandResult RPiManager::update_token(std::string_view ip_address,
                                             std::string_view new_token,
                                             const std::optional<std::string>& username,
                                             const std::optional<std::string>& password,
                                             const std::optional<std::string>& server_ip) const {
  try {
    const SshTarget t = target(ip_address, username, password);
    const std::string base_host =
        server_ip && !server_ip->empty() ? *server_ip : config_.RPI_TV_BASE_HOST;
    // Built before connecting, so a refused value never touches the device. The user name is the
    // resolved one, after the defaults are applied.
    const std::optional<std::string> command = token_update_command(t.user, base_host, new_token);
    if (!command) {
      return {false,
              "Error al actualizar token: el token, el usuario o la dirección base contienen "
              "caracteres de control"};
    }
    SshConnection connection = connect(t, kConnectTimeout);
    // Reading the error output to its end waits for the edits to finish.
    const SshConnection::Output edits = connection.run(*command);
    // Error output is logged but does not stop the restart or change the result; only an exception
    // leads to the failure answer.
    if (!edits.err.empty()) log_.line("Sed error: ", strip(edits.err));
    send_reboot(connection, t);
    return {true, "Token actualizado y TV reiniciada"};
  } catch (const std::exception& e) {
    return {false, std::string("Error al actualizar token: ") + e.what()};
  }
}

DeviceInfo RPiManager::get_info(std::string_view ip_address,
                                const std::optional<std::string>& username,
                                const std::optional<std::string>& password) const {
  try {
    SshConnection connection = connect(target(ip_address, username, password), kConnectTimeout);
    // Both commands use the same connection, each on its own channel, and share its deadline: a
    // slow first one leaves less time for the second. If the second throws, the uptime already
    // read is dropped and the whole call fails.
    std::string uptime = valid_utf8(strip(connection.run(kUptimeCommand).out));
    std::string logs = valid_utf8(strip(connection.run(kJournalCommand).out));
    // Tested after strip, so output of nothing but whitespace also gets the placeholder text.
    if (uptime.empty()) uptime = kUnknownUptime;
    if (logs.empty()) logs = kNoLogs;
    return {true, std::move(uptime), std::move(logs)};
  } catch (const std::exception& e) {
    return {false, "Error", std::string("Error de conexión SSH: ") + e.what()};
  }
}

}  // namespace orvalis
