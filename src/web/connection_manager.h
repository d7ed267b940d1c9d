// The server's open connections between requests.
//
// A connection costs a request thread only while one of its requests is
// being answered: while it idles between keep-alive requests, and while a
// request's head (and a small body) trickles in, it waits in one event loop
// (epoll) that reads what arrives into the connection's buffer. Once a
// request is complete (or its body is large, chunked or awaits "100
// Continue"), a request thread serves it through `Serve` and hands the
// connection back, or closes it. Before handing it back the thread waits
// up to `linger` for a next request close behind (a busy client, a proxy's
// shared upstream connection), unless other connections wait for a thread:
// such a request is then served without the round trip through the loop
// and its two thread hand-offs.
//
// Limits, all answered without a request thread:
// - a request's head and body must arrive within `request_deadline` of its
//   first byte (a large body gets more time at `min_body_rate`); a head
//   still incomplete then answers 408 and the connection closes; a body
//   still incomplete makes the read fail and the connection closes;
// - an idle keep-alive connection closes after `idle_timeout`;
// - a head over `max_header_bytes` answers 431; two different
//   Content-Length values, a Content-Length that is no number, or one
//   beside Transfer-Encoding answer 400 (the framing a proxy in front
//   might read otherwise), and the connection closes;
// - beyond `max_connections` open connections, or `max_per_client` from one
//   peer address (peers in `uncapped`, the trusted proxies, excepted: they
//   carry many clients), a new connection answers 503 and closes.
//
// Thread safety: adopt() from the acceptor thread, shutdown() from any
// thread; `serve` runs on the request threads, several at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <httplib.h>

#include "web/thread_pool.h"
#include "web/trusted_proxies.h"

namespace orvalis {

struct ConnectionLimits {
  std::chrono::milliseconds request_deadline{10'000};
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds write_timeout{5'000};  // per write that makes no progress
  std::size_t max_connections = 10'000;
  std::size_t max_per_client = 64;
  std::size_t max_header_bytes = 64 * 1024;
  // Bodies up to this size are read in the event loop before a thread
  // serves the request; larger ones are read by the request thread.
  std::size_t buffered_body_max = 64 * 1024;
  std::size_t min_body_rate = 64 * 1024;  // bytes per second
  std::size_t keep_alive_max_requests = 100;
  std::size_t threads = 128;
  // Requests answered at once while requests take long enough for that to
  // matter (see BoundedThreadPool's running limit); 0: one per core the
  // process may run on; `threads` or more: no limit. Measured under 16
  // connections on two cores: two at once answered the doctor's pages
  // 15-45% faster than sixteen, and their 99th percentile in half the time
  // or less; four at once a little slower than two. One answered for longer
  // than `busy_grace` no longer counts.
  std::size_t concurrent_requests = 0;
  std::chrono::milliseconds busy_grace{20};
  // How long a request thread waits for a connection's next request before
  // handing the connection back to the event loop (0: never).
  std::chrono::milliseconds linger{2};
};

class ConnectionManager {
 public:
  // Answers one request read from `stream`; `last` asks it to close the
  // connection after answering. Returns whether the connection may carry
  // another request.
  using Serve = std::function<bool(httplib::Stream& stream, bool last)>;
  // The HTML page for an error status the manager answers itself.
  using ErrorPage = std::function<std::string(int status)>;

  ConnectionManager(ConnectionLimits limits, const TrustedProxies& uncapped, Serve serve,
                    const ErrorPage& error_page);
  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Starts the event loop and the request threads; once.
  void start();
  // Takes ownership of an accepted socket. After shutdown() it is closed.
  void adopt(int fd);
  // Closes the waiting connections, lets the requests being served finish
  // (their connections then close) and joins every thread. Idempotent.
  void shutdown();

  std::size_t open_connections() const;

 private:
  struct Connection;
  class Stream;
  enum class Readiness { kWait, kReady, kBadRequest, kHeadTooLarge };

  void run_loop();
  void on_readable(Connection* conn);
  void sweep(std::chrono::steady_clock::time_point now);
  Readiness assess(Connection& conn) const;
  void dispatch(Connection* conn);
  void serve_connection(Connection* conn);
  // Waits up to `linger` for more bytes of `conn` (when no other job waits
  // for a thread), into its buffer; false when the client closed.
  bool await_next_request(Connection& conn) const;
  // Puts a served connection back in the loop (or closes it when stopping).
  void park(Connection* conn);
  void answer_and_close(Connection* conn, int status);
  void close(Connection* conn);

  const ConnectionLimits limits_;
  const TrustedProxies& uncapped_;
  const Serve serve_;
  std::map<int, std::string> canned_;  // status → whole HTTP answer

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint32_t> requests_served_{0};  // picks the requests whose CPU time is noted
  bool started_ = false;
  std::thread loop_;
  std::unique_ptr<BoundedThreadPool> workers_;

  mutable std::mutex mutex_;  // guards the maps below and each Connection's `parked`
  std::unordered_map<Connection*, std::unique_ptr<Connection>> connections_;
  std::unordered_map<std::string, std::size_t> per_client_;
};

}  // namespace orvalis
