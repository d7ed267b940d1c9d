// A web layer without sockets for the fuzzers: the real WebServer::handle
// behind cpp-httplib's own request reader, fed from memory. Routes are the
// caller's to register before the first request (auth.login is there). One fixture per fuzzer
// process; not thread-safe (libFuzzer runs one input at a time).
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "web/http_util.h"
#include "web/rate_limiter.h"
#include "web/request_context.h"
#include "web/server.h"

namespace orvalis::fuzzing {

inline constexpr std::string_view kSecret = "clave-de-prueba-para-el-fuzzer";

// One request's bytes in, the answer's bytes out.
class MemoryStream : public httplib::Stream {
 public:
  explicit MemoryStream(std::string_view input) : input_(input) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, input_.size() - offset_);
    std::memcpy(ptr, input_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    output_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "192.0.2.10";  // not a trusted proxy
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8080;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

  const std::string& output() const { return output_; }

 private:
  std::string_view input_;
  size_t offset_ = 0;
  std::string output_;
};

// The library's reader and writer around our handler, as the server runs
// them (the reading handler for every method with a body).
class MemoryHttp : public httplib::Server {
 public:
  explicit MemoryHttp(WebServer& web) {
    Get(".*", [&web](const httplib::Request& req, httplib::Response& res) {
      web.handle(req, res, nullptr);
    });
    const auto with_body = [&web](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
      web.handle(req, res, &reader);
    };
    Post(".*", with_body);
    Put(".*", with_body);
  }

  // The bytes answered to `request` (empty when nothing was answered).
  std::string serve(std::string_view request) {
    MemoryStream stream(request);
    bool closed = false;
    process_request(stream, true, closed, nullptr);
    return stream.output();
  }
};

inline WebSettings fuzz_settings() {
  WebSettings settings;
  settings.secret_key = std::string(kSecret);
  settings.threads = 1;
  settings.max_content_length = 64 * 1024;
  return settings;
}

struct WebFixture {
  WebFixture() {
    // Where the guards send anonymous requests.
    router.group("auth").get("/login", "login",
                             [](RequestContext& ctx) { ctx.text("", "text/plain"); });
  }

  WebSettings settings = fuzz_settings();
  Router router;
  Templates templates{std::string(ORVALIS_SOURCE_DIR) + "/src/templates"};
  SessionCodec sessions{kSecret, settings.session_lifetime};
  LoginManager login{settings};
  std::vector<PageValuesProvider> page_values;
  StaticFiles static_files{{}};
  WebServices services{settings, router, templates, sessions, login, page_values, static_files};
  RateLimiter limiter;
  WebServer server{services, limiter};
  MemoryHttp http{server};
};

// The status code of a raw answer ("HTTP/1.1 200 OK..."), 0 when none.
inline int status_of(std::string_view answer) {
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(std::string(answer.substr(9, 3)));
}

// The body of a raw answer (after the blank line).
inline std::string_view body_of(std::string_view answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string_view{} : answer.substr(end + 4);
}

// The first value of header `name` in a raw answer ("" when absent).
inline std::string header_of(std::string_view answer, std::string_view name) {
  const std::string_view head = answer.substr(0, answer.find("\r\n\r\n"));
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    const std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        iequals(line.substr(0, name.size()), name)) {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
  }
  return {};
}

}  // namespace orvalis::fuzzing
