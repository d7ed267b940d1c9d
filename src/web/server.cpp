#include "web/server.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "web/http_util.h"
#include "web/static_files.h"

namespace orvalis {

// httplib::Server with our connection handling: the library accepts, parses
// and answers each request, while the connections live in our
// ConnectionManager between requests (the library's own keep-alive loop
// would hold a thread per open connection). Also a stop that works before
// listening started (the library's own stop() does nothing until then).
class WebServer::HttpServer : public httplib::Server {
 public:
  // Answers one request of `stream`; whether the connection may go on.
  bool serve(httplib::Stream& stream, bool last) {
    bool closed = false;
    const bool ok = process_request(stream, last, closed, nullptr);
    return ok && !closed;
  }
  void set_connections(ConnectionManager* connections) { connections_ = connections; }

  // The library listens with a backlog of 5, so a burst of new connections
  // (a browser opens several at once) overflows it and the kernel drops
  // SYNs, which clients resend only after a second. Listening again on the
  // bound socket sets a larger backlog.
  void widen_backlog() {
    const socket_t sock = svr_sock_.load();
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
  }
  void force_stop() {
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
  }

 private:
  // Called for each accepted socket (on the acceptor thread, see
  // InlineTaskQueue): the manager takes it from here.
  bool process_and_close_socket(socket_t sock) override {
    connections_->adopt(sock);
    return true;
  }

  ConnectionManager* connections_ = nullptr;
};

namespace {

// The library hands each accepted socket to its task queue; ours passes it
// on at once, since handing a connection to the manager never blocks.
class InlineTaskQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

namespace {

const httplib::Headers& default_headers() {
  static const httplib::Headers kHeaders = {
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "same-origin"},
  };
  return kHeaders;
}

bool is_unsafe_method(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// scheme://host[:port] in a comparable form: lower case, default port
// dropped, so "HTTP://Example.org:80" equals "http://example.org".
std::string normalize_origin(std::string_view origin) {
  std::string s(trim(origin));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.starts_with("http://") && s.ends_with(":80")) s.resize(s.size() - 3);
  if (s.starts_with("https://") && s.ends_with(":443")) s.resize(s.size() - 4);
  return s;
}

// The origin part (scheme://host[:port]) of an absolute URL; "" when it has none.
std::string_view url_origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto path = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, path);
}

// Whether a state-changing request was sent by a page of another site.
// Browsers send Origin on such requests; where they leave it out (older
// ones, some navigations), Sec-Fetch-Site and then Referer tell. A request
// with none of the three comes from no browser page (a device, a script)
// and passes.
bool is_cross_site(const httplib::Request& req, const ClientView& client) {
  const std::string own = normalize_origin(client.origin());
  if (req.has_header("Origin")) return normalize_origin(req.get_header_value("Origin")) != own;
  if (req.has_header("Sec-Fetch-Site")) {
    if (trim(req.get_header_value("Sec-Fetch-Site")) == "cross-site") return true;
  }
  if (req.has_header("Referer")) {
    return normalize_origin(url_origin(req.get_header_value("Referer"))) != own;
  }
  return false;
}

// Reads and drops a body the handler will not see, so the connection stays
// in step for its next request.
// A multipart body has to be read through the multipart form of the reader
// (the plain form has no reader behind it for such a request and throws).
void drain(const httplib::Request& req, const httplib::ContentReader* reader) {
  if (!reader) return;
  const auto skip = [](const char*, std::size_t) { return true; };
  if (req.is_multipart_form_data()) {
    (*reader)([](const httplib::MultipartFormData&) { return true; }, skip);
  } else {
    (*reader)(skip);
  }
}

void answer_error(const Templates& templates, httplib::Response& res, int status,
                  std::string_view prefix) {
  res.status = status;
  res.set_header("X-Frame-Options", "SAMEORIGIN");
  res.set_content(error_page_html(templates, status, prefix), "text/html; charset=utf-8");
  send_without_compression(res);
}

}  // namespace

WebServer::WebServer(const WebServices& services, RequestLimiter& limiter)
    : services_(services), limiter_(limiter), http_(std::make_unique<HttpServer>()) {
  const WebSettings& settings = services_.settings;
  ConnectionLimits limits;
  limits.threads = settings.threads;
  if (!settings.limit_concurrent_requests) limits.concurrent_requests = settings.threads;
  limits.keep_alive_max_requests = settings.keep_alive_max_requests;
  limits.request_deadline = settings.request_deadline;
  limits.max_per_client = settings.max_connections_per_client;
  connections_ = std::make_unique<ConnectionManager>(
      limits, settings.trusted_proxies,
      [this](httplib::Stream& stream, bool last) { return http_->serve(stream, last); },
      [this](int status) { return error_page_html(services_.templates, status, ""); });
  http_->set_connections(connections_.get());
  http_->new_task_queue = [] { return new InlineTaskQueue; };
  http_->set_tcp_nodelay(true);
  // The library's default also sets SO_REUSEPORT, which lets a second
  // server bind the same port and silently take half of its connections.
  http_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http_->set_keep_alive_max_count(settings.keep_alive_max_requests);
  http_->set_payload_max_length(settings.max_content_length);
  http_->set_default_headers(default_headers());

  http_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    answer(req, res, nullptr);
    send_without_compression(res);
  });
  const auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    answer(req, res, &reader);
    send_without_compression(res);
  };
  // The library hands every request of these methods to the reading
  // handler, with or without a body.
  http_->Post(".*", with_body);
  http_->Put(".*", with_body);
  http_->Patch(".*", with_body);
  http_->Delete(".*", with_body);
  // A NUL byte in the decoded path names no file and no page (the file
  // system would read the name only up to it).
  http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.find('\0') == std::string::npos)
      return httplib::Server::HandlerResponse::Unhandled;
    answer_error(services_.templates, res, 404,
                 read_client_view(req, services_.settings.trusted_proxies).prefix);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Answers the library produces itself (a malformed request, a body over
  // the limit read by the library) get our page too.
  http_->set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty() || res.content_length_ > 0)
          return httplib::Server::HandlerResponse::Unhandled;
        answer_error(services_.templates, res, res.status,
                     read_client_view(req, services_.settings.trusted_proxies).prefix);
        return httplib::Server::HandlerResponse::Handled;
      }));
  http_->set_exception_handler(
      [this](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "excepción desconocida";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        log_exception(req, what);
        res.headers = default_headers();
        answer_error(services_.templates, res, 500,
                     read_client_view(req, services_.settings.trusted_proxies).prefix);
      });
}

WebServer::~WebServer() {
  stop();
  connections_->shutdown();
}

int WebServer::bind(const std::string& host, int port) {
  const int bound =
      port == 0 ? http_->bind_to_any_port(host) : (http_->bind_to_port(host, port) ? port : -1);
  if (bound > 0) {
    http_->widen_backlog();
    std::lock_guard lock(mutex_);
    port_ = bound;
  }
  bound_.notify_all();
  return bound > 0 ? bound : -1;
}

bool WebServer::listen() {
  if (port_.load() < 0) return false;
  if (stop_requested_.load()) return true;
  connections_->start();
  const bool ok = http_->listen_after_bind();
  connections_->shutdown();
  return ok;
}

void WebServer::stop() {
  stop_requested_ = true;
  http_->force_stop();
  bound_.notify_all();
}

bool WebServer::wait_until_bound(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return bound_.wait_for(lock, timeout, [this] { return port_.load() > 0; });
}

namespace {

// One line on standard output, about a request: the path without its query
// string, which may carry personal data.
void log_request_line(const httplib::Request& req, std::string_view label,
                      std::string_view detail) {
  const std::string_view target = req.target;
  std::string line = std::string(label) + " " + req.method + " " +
                     std::string(target.substr(0, target.find('?'))) + std::string(detail);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void WebServer::log_exception(const httplib::Request& req, std::string_view what) const {
  log_request_line(req, "ERROR 500", ": " + std::string(what));
}

void WebServer::answer(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader* reader) {
  const auto started = std::chrono::steady_clock::now();
  handle(req, res, reader);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  if (took >= std::chrono::seconds(2)) {
    log_request_line(req, "LENTO " + std::to_string(took.count()) + " ms",
                     " → " + std::to_string(res.status));
  }
}

void WebServer::handle(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader* reader) {
  if (services_.static_files.answer(req, res)) return;
  const Templates& templates = services_.templates;
  ClientView client = read_client_view(req, services_.settings.trusted_proxies);

  if (is_unsafe_method(req.method) && is_cross_site(req, client)) {
    drain(req, reader);
    answer_error(templates, res, 403, client.prefix);
    return;
  }

  const std::string_view target = req.target;
  Router::Match match = services_.router.match(req.method, target.substr(0, target.find('?')));
  if (!match.route) {
    drain(req, reader);
    const int status = match.path_matched ? 405 : 404;
    // Drawn like a page, so a signed-in user keeps the menu to go on from.
    const std::string prefix = client.prefix;
    try {
      RequestContext ctx(services_, req, res, std::move(client), {}, nullptr);
      ctx.abort(status);
    } catch (const std::exception& e) {
      log_exception(req, e.what());
      res = httplib::Response();
      res.headers = default_headers();
      answer_error(templates, res, status, prefix);
    }
    return;
  }
  const Route& route = *match.route;

  if (const RateLimit* limit = route.limit_for(req.method)) {
    const std::string key = route.endpoint() + ' ' + req.method + ' ' + client.address;
    if (!limiter_.hit(key, *limit)) {
      drain(req, reader);
      answer_error(templates, res, 429, client.prefix);
      return;
    }
  }

  // The body, read by us up to our own limit.
  std::string body;
  FormData form;
  std::vector<UploadedFile> files;
  if (reader) {
    const std::size_t max = services_.settings.max_content_length;
    std::size_t total = 0;
    bool too_large = false;
    auto count = [&](std::size_t n) {
      total += n;
      too_large = total > max;
      return !too_large;
    };
    bool ok = true;
    if (req.is_multipart_form_data()) {
      std::vector<httplib::MultipartFormData> parts;
      // The first file part gets room for the whole body at once, so an
      // upload is held once and never copied while it grows.
      bool reserved = false;
      const std::size_t announced =
          std::min<std::size_t>(req.get_header_value<std::uint64_t>("Content-Length"), max);
      ok = (*reader)(
          [&](const httplib::MultipartFormData& part) {
            parts.push_back(part);
            if (!reserved && !part.filename.empty()) {
              parts.back().content.reserve(announced);
              reserved = true;
            }
            return true;
          },
          [&](const char* data, std::size_t n) {
            if (!count(n) || parts.empty()) return false;
            parts.back().content.append(data, n);
            return true;
          });
      for (auto& part : parts) {
        if (part.filename.empty()) {
          form.add(std::move(part.name), std::move(part.content));
        } else {
          files.push_back({std::move(part.name), std::move(part.filename),
                           std::move(part.content_type), std::move(part.content)});
        }
      }
    } else {
      ok = (*reader)([&](const char* data, std::size_t n) {
        if (!count(n)) return false;
        body.append(data, n);
        return true;
      });
    }
    if (!ok) {
      answer_error(templates, res, (too_large || res.status == 413) ? 413 : 400, client.prefix);
      return;
    }
    if (req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
      form = FormData(parse_urlencoded(body));
    }
  } else {
    body = req.body;
  }

  RequestContext ctx(services_, req, res, std::move(client), std::move(match.params), &route);
  ctx.set_body_parts(std::move(body), std::move(form), std::move(files));
  try {
    route.handler()(ctx);
    if (res.status >= 400 && res.body.empty()) ctx.abort(res.status);
  } catch (const std::exception& e) {
    log_exception(req, e.what());
    res = httplib::Response();
    res.headers = default_headers();
    answer_error(templates, res, 500, ctx.client().prefix);
    return;  // a failed request writes no session changes
  } catch (...) {
    log_exception(req, "excepción desconocida");
    res = httplib::Response();
    res.headers = default_headers();
    answer_error(templates, res, 500, ctx.client().prefix);
    return;
  }
  if (res.status == -1) res.status = 200;

  if (ctx.session_loaded() && ctx.session().modified()) {
    const WebSettings& s = services_.settings;
    CookieOptions options;
    options.secure = s.cookie_secure;
    options.http_only = s.cookie_http_only;
    options.same_site = s.cookie_same_site;
    if (ctx.session().empty()) {
      options.expire_now = true;
      ctx.add_cookie(build_set_cookie(kSessionCookieName, "", options));
    } else {
      options.max_age = s.session_lifetime.count();
      ctx.add_cookie(
          build_set_cookie(kSessionCookieName, services_.sessions.encode(ctx.session()), options));
    }
  }
}

}  // namespace orvalis
