// The launcher's wait for its own web server: the window must not open on a
// refused connection, and a fixed pause would be too short on the first start
// of a freshly installed copy (an antivirus may be scanning it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace orvalis::desktop {

// Printed once when the server has not answered within the limit.
inline constexpr const char* kServerNotReadyWarning =
    "ADVERTENCIA: el servidor no respondió a tiempo, se abre la ventana igual.";

// How long to wait. The defaults are the launcher's; tests shorten them.
struct ServerWaitLimits {
  std::chrono::milliseconds total{25000};          // no new attempt after this
  std::chrono::milliseconds connect_timeout{500};  // per connection attempt
  std::chrono::milliseconds pause{150};            // after a failed attempt
};

struct ServerWaitResult {
  bool ready = false;  // a TCP connection opened (and was closed again)
  int attempts = 0;    // connection attempts made
};

// Tries to open a TCP connection to `ipv4_host`:`port` until one opens or
// `limits.total` has passed since the call began, pausing `limits.pause`
// after each failed attempt. `give_up`, when set, is asked before every
// attempt; answering true ends the wait at once as not ready (the launcher
// uses it when its server thread has already ended). Blocks the calling
// thread; safe to call from any thread. An `ipv4_host` that is not a dotted
// IPv4 address never connects.
[[nodiscard]] ServerWaitResult wait_for_server(const std::string& ipv4_host, std::uint16_t port,
                                               const ServerWaitLimits& limits = {},
                                               const std::function<bool()>& give_up = {});

// wait_for_server, then writes kServerNotReadyWarning and a line end to `out`
// when the server was not ready. Returns whether it was ready.
bool wait_for_server_or_warn(const std::string& ipv4_host, std::uint16_t port, std::ostream& out,
                             const ServerWaitLimits& limits = {},
                             const std::function<bool()>& give_up = {});

}  // namespace orvalis::desktop
