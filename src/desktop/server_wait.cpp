/*
 * Polls a TCP port until something accepts a connection. wait_for_server builds the address once,
 * then alternates try_connect with a pause until success, the time limit or give_up;
 * wait_for_server_or_warn adds the printed warning. Nothing is sent on the connection, so ready
 * means only that the port accepts.
 */
#include "desktop/server_wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace orvalis::desktop {
namespace {

// One connection attempt with a time-out: a non-blocking connect, then a
// poll for writability, then the socket's own error.
bool try_connect(const sockaddr_in& address, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd pfd{fd, POLLOUT, 0};
    int polled;
    // A signal that interrupts poll is not a failed attempt, so the wait starts again.
    do {
      polled = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    } while (polled < 0 && errno == EINTR);
    // Writable does not mean connected: a refused connection also wakes poll, and only SO_ERROR
    // being 0 tells success apart.
    if (polled == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

}  // namespace

ServerWaitResult wait_for_server(const std::string& ipv4_host, std::uint16_t port,
                                 const ServerWaitLimits& limits,
                                 const std::function<bool()>& give_up) {
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  ServerWaitResult result;

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  const bool valid_host = ::inet_pton(AF_INET, ipv4_host.c_str(), &address.sin_addr) == 1;

  // The limit is checked only between attempts. With the defaults, an attempt begun just before 25
  // s may still take 500 ms and its pause 150 ms, so the call can return near 25.65 s.
  while (Clock::now() - began < limits.total) {
    if (give_up && give_up()) break;
    ++result.attempts;
    if (valid_host && try_connect(address, limits.connect_timeout)) {
      result.ready = true;
      break;
    }
    std::this_thread::sleep_for(limits.pause);
  }
  return result;
}

bool wait_for_server_or_warn(const std::string& ipv4_host, std::uint16_t port, std::ostream& out,
                             const ServerWaitLimits& limits, const std::function<bool()>& give_up) {
  const ServerWaitResult result = wait_for_server(ipv4_host, port, limits, give_up);
  if (!result.ready) out << kServerNotReadyWarning << std::endl;
  return result.ready;
}

}  // namespace orvalis::desktop
