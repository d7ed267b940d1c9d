#include "devices/device_commands.h"

#include <algorithm>

namespace orvalis {

namespace {

bool has_control_character(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

std::string shell_quote(std::string_view value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string sed_replacement_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\' || c == '&' || c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> startup_files(std::string_view ssh_user) {
  const std::string home = "/home/" + std::string(ssh_user);
  return {home + "/.config/openbox/autostart", home + "/.config/lxsession/LXDE-pi/autostart",
          home + "/start_loop.sh"};
}

std::optional<std::string> token_update_command(std::string_view ssh_user,
                                                std::string_view base_host,
                                                std::string_view token) {
  // A user name with a newline only forms paths, but it is not a name any
  // device can log in with either; refusing it keeps every word one line.
  if (has_control_character(ssh_user) || has_control_character(base_host) ||
      has_control_character(token)) {
    return std::nullopt;
  }
  const std::string replacement =
      "http://" + sed_replacement_escape(base_host) + "/tv/" + sed_replacement_escape(token);
  // Escaped for sed first, then the whole expression quoted for the shell:
  // the shell hands sed exactly the escaped text.
  const std::string expression =
      shell_quote("s|" + std::string(kDisplayAddressPattern) + "|" + replacement + "|g");
  std::string command;
  for (const std::string& file : startup_files(ssh_user)) {
    if (!command.empty()) command += "; ";
    command += "sed -E -i -e " + expression + " -- " + shell_quote(file) + " 2>/dev/null";
  }
  return command;
}

}  // namespace orvalis
