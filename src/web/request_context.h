// What a route handler gets: the request as seen after proxy handling, its
// submitted fields, the session and the signed-in user, and the ways to
// answer (page, JSON, redirect, file, error page).
//
// One RequestContext exists per request, on the request's own thread; it is
// never shared. The services it refers to outlive it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "web/auth.h"
#include "web/form.h"
#include "web/router.h"
#include "web/session.h"
#include "web/static_files.h"
#include "web/templates.h"
#include "web/web_settings.h"

namespace orvalis {

class RequestContext;

// Adds page-wide values to every rendered page. The page's own values of
// the same name hide them.
using PageValuesProvider = std::function<void(RequestContext&, PageValue& page_wide)>;

// The shared services a request reads; owned by the App.
struct WebServices {
  const WebSettings& settings;
  const Router& router;
  const Templates& templates;
  const SessionCodec& sessions;
  const LoginManager& login;
  const std::vector<PageValuesProvider>& page_values;
  const StaticFiles& static_files;
};

// The request's origin after proxy handling. When the connection comes
// from a trusted proxy, X-Forwarded-* apply (exactly one proxy: when a
// header is present, its last value wins); from any other peer they are
// ignored and the peer is the client.
struct ClientView {
  std::string address;  // client address (X-Forwarded-For, else the peer)
  std::string scheme;   // "http" or "https" (X-Forwarded-Proto)
  std::string host;     // host[:port] (X-Forwarded-Host, else Host)
  std::string prefix;   // path prefix the app is mounted under, "" or "/x" (X-Forwarded-Prefix)

  // scheme://host
  std::string origin() const { return scheme + "://" + host; }
};

// Reads the proxy headers of `req` when its peer is one of `proxies`. A
// forwarded prefix that is not a plain path ("/x/y": no "//", no back
// slash, scheme or control character) is ignored, so it can never turn a
// redirect into one to another site.
ClientView read_client_view(const httplib::Request& req, const TrustedProxies& proxies);

// Answer options for files.
struct FileOptions {
  std::string content_type = "application/octet-stream";
  std::string download_name;   // file name the client is offered
  bool as_attachment = false;  // true: a download; false: shown inline
};

class RequestContext {
 public:
  RequestContext(const WebServices& services, const httplib::Request& request,
                 httplib::Response& response, ClientView client, PathParams params,
                 const Route* route);
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // --- the request
  const httplib::Request& request() const { return request_; }
  const std::string& method() const { return request_.method; }
  // Path without the query string, as sent (percent-encoded), without prefix.
  std::string_view raw_path() const;
  // prefix + path + "?query": the address the client asked for.
  std::string full_path() const;
  const ClientView& client() const { return client_; }
  const Route* route() const { return route_; }
  std::string header(const std::string& name) const;

  // A path placeholder's value, decoded; throws std::out_of_range when the
  // route has no such placeholder.
  const std::string& param(std::string_view name) const;
  // An `<int:...>` placeholder's value; throws std::out_of_range as above.
  std::int64_t param_int(std::string_view name) const;

  // Query string fields, and form fields (URL-encoded or multipart text
  // parts). Read with FormData::get for trimmed values.
  const FormData& args() const { return args_; }
  const FormData& form() const { return form_; }
  // Uploaded files of a multipart form, in order; file() gives the first
  // with that field name, or nullptr.
  const std::vector<UploadedFile>& files() const { return files_; }
  const UploadedFile* file(std::string_view field) const;
  // The raw body (empty for multipart forms, whose parts are in form/files).
  const std::string& body() const { return body_; }
  // The body as JSON; nullopt when it is not valid JSON.
  std::optional<nlohmann::json> json_body() const;

  // --- session and user
  Session& session();
  void flash(std::string message, std::string category = "message");
  // The signed-in user, or nullptr for an anonymous request. Loaded once per
  // request from the session (see LoginManager).
  const User* current_user();
  const WebServices& services() const { return services_; }

  // --- addresses (with the proxy prefix)
  // Throws std::invalid_argument like Router::build_url.
  std::string url_for(std::string_view endpoint, const UrlParams& params = {}) const;
  std::string static_url(std::string_view file) const;
  // The addresses of `endpoint` for every value of `name`, prefixed as
  // url_for's (see Router::url_pattern).
  UrlPattern url_pattern(std::string_view endpoint, std::string_view name) const;

  // --- answers
  // Pages, JSON, text and files answer `Cache-Control: no-store` unless the
  // handler set a Cache-Control of its own first (they may hold patient data).
  // A rendered page inside the base layout (`layout.html`), with the flash
  // messages, the signed-in user and the page-wide values (the menu among
  // them).
  // `data` holds the page's own values; "titulo" sets the page title.
  void render(const std::string& template_name,
              const nlohmann::json& data = nlohmann::json::object(), int status = 200);
  // Same, with Mustache data built by hand (lambdas, say).
  void render_data(const std::string& template_name, mustache::data data, int status = 200);
  // Same, with the list section `section` drawn from `rows` (see
  // Templates::render_in_layout).
  void render_rows(const std::string& template_name, mustache::data data,
                   const std::string& section, const RowTable& rows, int status = 200);
  // A rendered template on its own, without the layout.
  void render_bare(const std::string& template_name,
                   const nlohmann::json& data = nlohmann::json::object(), int status = 200);
  void html(std::string body, int status = 200);
  void json(const nlohmann::json& value, int status = 200);
  void text(std::string body, std::string content_type, int status = 200);
  // 302 to `location` (an address from url_for, already prefixed).
  void redirect(std::string location, int status = 302);
  void redirect_to(std::string_view endpoint, const UrlParams& params = {});
  // A file's bytes, read from the file while they are sent. False when it
  // cannot be opened; nothing is answered then.
  [[nodiscard]] bool send_file(const std::filesystem::path& path, const FileOptions& options);
  void send_bytes(std::string bytes, const FileOptions& options);
  // The generic error page for `status` (403, 404, 413, 429, 500...).
  void abort(int status);
  void set_header(const std::string& name, const std::string& value);
  // Adds a Set-Cookie header.
  void add_cookie(const std::string& set_cookie_value);

  // --- used by the server
  void set_body_parts(std::string body, FormData form, std::vector<UploadedFile> files);
  bool session_loaded() const { return session_.has_value(); }
  httplib::Response& response() { return response_; }

 private:
  // The page-wide values: the addresses' prefixes, the flash messages (when
  // `show_flashes`; taking them from the session), the signed-in user and
  // what the providers add.
  PageValue page_wide(bool show_flashes);
  void set_disposition(const FileOptions& options);

  const WebServices& services_;
  const httplib::Request& request_;
  httplib::Response& response_;
  ClientView client_;
  PathParams params_;
  const Route* route_;
  FormData args_;
  FormData form_;
  std::vector<UploadedFile> files_;
  std::string body_;
  std::optional<Session> session_;
  bool user_loaded_ = false;
  std::optional<User> user_;
};

// The generic error page for `status`, as a whole document (used also where
// no request context exists, for errors the HTTP library answers itself).
std::string error_page_html(const Templates& templates, int status, std::string_view prefix);

}  // namespace orvalis
