// A programmable central account server for tests: real HTTP on
// 127.0.0.1, an ephemeral port, answers set per method and path, and a
// record of every request received.
//
// Thread safety: every member may be called from the test thread while the
// server's threads answer requests. Destruction releases held requests,
// stops the server and joins its thread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvalis::testing {

class FakeCentral {
 public:
  struct Received {
    std::string method;
    std::string target;  // the path as sent, still percent-encoded
    std::string path;    // decoded
    std::string body;
    std::string authorization;
    std::string content_type;
    std::string expect;           // the Expect header, empty when not sent
    nlohmann::json json() const;  // the body as JSON (discarded when not JSON)
  };

  // Binds `host` (a free port) and starts serving before returning;
  // "0.0.0.0" also answers other loopback addresses such as 127.0.0.2.
  explicit FakeCentral(const std::string& host = "127.0.0.1");
  ~FakeCentral();
  FakeCentral(const FakeCentral&) = delete;
  FakeCentral& operator=(const FakeCentral&) = delete;

  int port() const { return port_; }
  // Always through 127.0.0.1.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The answer for `method` and decoded `path` (exact match). Unset routes
  // answer 404 with a small HTML page.
  void reply(const std::string& method, const std::string& path, int status, std::string body,
             std::string content_type = "application/json");
  void reply_json(const std::string& method, const std::string& path, int status,
                  const nlohmann::json& body);
  // Requests to this route wait, without answering, until release() or
  // destruction: a client's time-out strikes first.
  void hold(const std::string& method, const std::string& path);
  void release();
  // Requests to this route get `body` as JSON with `status`, but only after
  // `delay` (sooner on release() or destruction): a server that answers
  // after the client has given up.
  void reply_late(const std::string& method, const std::string& path,
                  std::chrono::milliseconds delay, int status, const nlohmann::json& body);

  std::vector<Received> received() const;
  std::size_t count() const;

 private:
  struct Answer {
    int status = 404;
    std::string body;
    std::string content_type;
    bool hold = false;
    std::chrono::milliseconds delay{0};
  };
  void handle(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::map<std::pair<std::string, std::string>, Answer> answers_;
  std::vector<Received> received_;
};

}  // namespace orvalis::testing
