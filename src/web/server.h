// The HTTP server: cpp-httplib underneath, our routing, sessions, guards,
// limits and error pages on top.
//
// Every request goes through the same steps: a static file (GET/HEAD under
// /static, answered from memory: static_files.h) → proxy headers (only from a
// trusted proxy) → cross-site check (a POST/PUT/PATCH/DELETE whose Origin,
// or without one whose Sec-Fetch-Site "cross-site" or Referer, shows
// another site answers 403) → route match (404/405) → rate limit (429) → body
// (over the limit: 413; URL-encoded, JSON and multipart bodies are read by
// us, so the library's 8 KiB form cap never applies) → handler → session
// cookie written when the session changed. An exception that escapes a
// handler answers the 500 page and writes one log line; its text never
// reaches the client. Every answer carries `X-Content-Type-Options: nosniff`
// and `Referrer-Policy: same-origin`; pages also `X-Frame-Options: SAMEORIGIN`.
// No answer is compressed on the fly (send_without_compression).
//
// Lifetime: the services passed in must outlive the server. bind(), listen()
// and stop() may be called from different threads; stop() may come at any
// time (before listen() too), and then listen() returns at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <httplib.h>

#include "web/connection_manager.h"
#include "web/rate_limiter.h"
#include "web/request_context.h"

namespace orvalis {

class WebServer {
 public:
  WebServer(const WebServices& services, RequestLimiter& limiter);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds `host`:`port` (0: any free port) and starts listening in the
  // kernel, so connections are accepted into the backlog from here on.
  // Returns the bound port, or -1 when the address cannot be bound.
  [[nodiscard]] int bind(const std::string& host, int port);
  // Serves until stop(). Returns false when bind() did not succeed.
  bool listen();
  // Ends listen(): stops accepting, lets running requests finish.
  void stop();

  // Waits until bind() succeeded (true) or `timeout` passed (false).
  bool wait_until_bound(std::chrono::milliseconds timeout);
  int port() const { return port_.load(); }

  // The answer to a request (also used by the benchmark without a socket).
  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);

 private:
  class HttpServer;

  void log_exception(const httplib::Request& req, std::string_view what) const;
  // handle(), and a log line for an answer that took over two seconds: a
  // slow page leaves a trace to find it by.
  void answer(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);

  const WebServices& services_;
  RequestLimiter& limiter_;
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<ConnectionManager> connections_;
  std::atomic<int> port_{-1};
  std::atomic<bool> stop_requested_{false};
  std::mutex mutex_;
  std::condition_variable bound_;
};

}  // namespace orvalis
