// Where the desktop program's own web server listens. The window and the
// server always meet on loopback; the port is fixed so that bookmarks and
// the user's habits keep working, with one override for tests and support.
#pragma once

#include <cstdint>
#include <string>

namespace orvalis::desktop {

inline constexpr const char* kDesktopHost = "127.0.0.1";
inline constexpr std::uint16_t kDesktopPort = 5001;

// Environment variable that overrides kDesktopPort: a decimal port, or 0 for
// a free port chosen by the system (tests run several copies side by side).
inline constexpr const char* kPortVariable = "ORVALIS_PORT";

struct PortChoice {
  std::uint16_t port = kDesktopPort;
  std::string warning;  // not empty when the override was refused
};

// The port for `override_value` (the variable's value, or nullptr when
// unset): unset or empty gives kDesktopPort; decimal digits up to 65535 give
// that port; anything else gives kDesktopPort and an "ADVERTENCIA:" line.
PortChoice choose_port(const char* override_value);

// "http://127.0.0.1:<port>/": the root path the window opens.
std::string root_url(std::uint16_t port);

}  // namespace orvalis::desktop
