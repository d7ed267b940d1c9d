/*
 * Turns the raw override text into a port with an optional warning, and formats a port as the
 * loopback address the window opens.
 */
#include "desktop/launch_address.h"

#include <charconv>
#include <string_view>

namespace orvalis::desktop {

PortChoice choose_port(const char* override_value) {
  PortChoice choice;
  if (override_value == nullptr || *override_value == '\0') return choice;
  const std::string_view text(override_value);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  const bool digits_only = text.find_first_not_of("0123456789") == std::string_view::npos;
  // The whole text must be a number in range: "80a" fails the digit check, "70000" parses but
  // exceeds 65535, and a value too large for unsigned sets error. "0" passes.
  if (digits_only && error == std::errc() && end == text.data() + text.size() && value <= 65535) {
    choice.port = static_cast<std::uint16_t>(value);
    return choice;
  }
  choice.warning = std::string("ADVERTENCIA: ") + kPortVariable + " no es un puerto válido (" +
                   std::string(text) + "); se usa el puerto " + std::to_string(kDesktopPort) + ".";
  return choice;
}

std::string root_url(std::uint16_t port) {
  return std::string("http://") + kDesktopHost + ":" + std::to_string(port) + "/";
}

}  // namespace orvalis::desktop
