/*
 * Turns a raw HTTP request into what a handler works with, and the handler's result into the
 * response. read_client_view settles who the client is and which prefix applies; the context then
 * parses the query string at once, receives body and form through set_body_parts, and loads
 * session and user when first asked. The page methods collect the page_wide values, render a
 * template and end in html, which writes straight into the httplib response. Rendering takes the
 * flash messages out of the session, so the session can still change while an answer is being
 * built.
 */
#include "web/request_context.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "web/http_util.h"
#include "web/session_keys.h"

namespace orvalis {
namespace {

// The last value of a header that may repeat and may list values
// separated by commas ("a, b" then "c" gives "c").
std::string last_header_value(const httplib::Request& req, const char* name) {
  const std::size_t count = req.get_header_value_count(name);
  if (count == 0) return {};
  // The index counts repeats of the header, so count - 1 is the last one. A value ending in a
  // comma, such as "a,", gives an empty text, which read_client_view treats like a missing header.
  const std::string value = req.get_header_value(name, count - 1);
  const auto comma = value.rfind(',');
  return std::string(trim(comma == std::string::npos ? std::string_view(value)
                                                     : std::string_view(value).substr(comma + 1)));
}

struct ErrorText {
  const char* titulo;
  const char* mensaje;
};

ErrorText error_text(int status) {
  switch (status) {
    case 400:
      return {"Solicitud incorrecta", "La solicitud no se pudo procesar."};
    case 403:
      return {"Acceso denegado", "No tiene permisos para acceder a esta página."};
    case 404:
      return {"Página no encontrada", "La página que busca no existe o fue movida."};
    case 405:
      return {"Método no permitido", "Esta página no acepta ese tipo de solicitud."};
    case 413:
      return {"Contenido demasiado grande",
              "Lo enviado supera el tamaño máximo permitido (16 MB)."};
    case 429:
      return {"Demasiadas solicitudes",
              "Hizo demasiados intentos en poco tiempo. Espere un minuto e intente de nuevo."};
    case 500:
      return {"Error interno del servidor",
              "Ocurrió un error inesperado. Intente de nuevo más tarde."};
    default:
      return {"Error", "No se pudo completar la solicitud."};
  }
}

mustache::data error_data(int status) {
  const ErrorText t = error_text(status);
  mustache::data d{mustache::data::type::object};
  d.set("codigo", std::to_string(status));
  d.set("titulo", std::string(t.titulo));
  d.set("mensaje", std::string(t.mensaje));
  return d;
}

// Needs no template, so it still works after rendering has failed. It joins fixed texts and a
// number, hence no HTML escaping; text taken from a request would need it.
std::string fallback_error_html(int status) {
  const ErrorText t = error_text(status);
  return "<!DOCTYPE html><html lang=\"es\"><head><meta charset=\"utf-8\"><title>" +
         std::string(t.titulo) + "</title></head><body><h1>" + std::to_string(status) + " · " +
         t.titulo + "</h1><p>" + t.mensaje + "</p></body></html>";
}

// Bootstrap's alert class for a flash category.
std::string alert_class(std::string_view category) {
  if (category == "success" || category == "info" || category == "warning" ||
      category == "danger") {
    return std::string(category);
  }
  // "error" is no Bootstrap alert class, so it becomes "danger". Other unknown categories, flash's
  // default "message" among them, become "info".
  if (category == "error") return "danger";
  return "info";
}

// A file name safe inside a quoted header parameter: no quotes, back
// slashes or control characters.
std::string ascii_file_name(std::string_view name) {
  std::string out;
  // Works on bytes, not letters: each byte of a multi-byte UTF-8 character becomes its own
  // underscore, so "año.pdf" gives "a__o.pdf".
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\' || c == '/') {
      out.push_back('_');
    } else {
      out.push_back(c);
    }
  }
  return out.empty() ? "archivo" : out;
}

std::string lower_scheme(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A path prefix that browsers cannot read as another site: "" or "/a/b",
// no empty segment ("//host" is a network path), no back slash (read as a
// slash), no control character or blank. A scheme ("http://x") always
// holds "//".
bool is_plain_path(std::string_view prefix) {
  if (prefix.empty()) return true;
  if (prefix.front() != '/' || prefix.find("//") != std::string_view::npos) return false;
  return std::none_of(prefix.begin(), prefix.end(), [](char c) {
    // Without the cast, where char is signed, a UTF-8 byte such as 0xC3 would be negative and be
    // refused as a control character.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F || c == '\\';
  });
}

}  // namespace

ClientView read_client_view(const httplib::Request& req, const TrustedProxies& proxies) {
  ClientView v;
  v.address = req.remote_addr;
  v.scheme = "http";
  v.host = req.get_header_value("Host");
  // Tests the peer's own address before any forwarded header is read, because a client can send
  // X-Forwarded-* headers itself.
  if (!proxies.contains(req.remote_addr)) return v;

  if (std::string address = last_header_value(req, "X-Forwarded-For"); !address.empty()) {
    v.address = std::move(address);
  }
  if (std::string scheme = lower_scheme(last_header_value(req, "X-Forwarded-Proto"));
      scheme == "http" || scheme == "https") {
    v.scheme = std::move(scheme);
  }
  if (std::string host = last_header_value(req, "X-Forwarded-Host"); !host.empty()) {
    v.host = std::move(host);
  }
  // Brings the prefix to the form "" or "/x", so it can stand directly before a path: "app/"
  // becomes "app" and then "/app", and "/" becomes "". A value like "//host" keeps its double
  // slash through these steps; is_plain_path then refuses it and the prefix stays empty.
  std::string prefix = last_header_value(req, "X-Forwarded-Prefix");
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!prefix.empty() && prefix.front() != '/') prefix.insert(prefix.begin(), '/');
  if (is_plain_path(prefix)) v.prefix = std::move(prefix);
  return v;
}

RequestContext::RequestContext(const WebServices& services, const httplib::Request& request,
                               httplib::Response& response, ClientView client, PathParams params,
                               const Route* route)
    : services_(services),
      request_(request),
      response_(response),
      client_(std::move(client)),
      params_(std::move(params)),
      route_(route) {
  // Splits at the first "?"; a later one belongs to the data, so "/a?b=1?c" hands "b=1?c" to the
  // parser. Without a "?" args_ stays empty.
  const auto q = request_.target.find('?');
  if (q != std::string::npos) {
    args_ = FormData(parse_urlencoded(std::string_view(request_.target).substr(q + 1)));
  }
}

std::string_view RequestContext::raw_path() const {
  const std::string_view target = request_.target;
  return target.substr(0, target.find('?'));
}

std::string RequestContext::full_path() const { return client_.prefix + request_.target; }

std::string RequestContext::header(const std::string& name) const {
  return request_.get_header_value(name);
}

const std::string& RequestContext::param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  throw std::out_of_range("la ruta no tiene el parámetro " + std::string(name));
}

std::int64_t RequestContext::param_int(std::string_view name) const {
  const std::string& text = param(name);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: for "12a" from_chars succeeds with 12 but stops at the "a", which only
  // the end test catches. Route::match has already checked digits and range for an int
  // placeholder, so this matters for the other kinds.
  if (ec != std::errc{} || end != text.data() + text.size()) {
    throw std::out_of_range("el parámetro " + std::string(name) + " no es un entero");
  }
  return value;
}

const UploadedFile* RequestContext::file(std::string_view field) const {
  for (const auto& f : files_) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

// With exceptions off, the parser reports bad input, an empty body included, as a discarded value.
// A body of "null" is valid JSON and gives a null value, not nullopt. Each call parses the body
// again.
std::optional<nlohmann::json> RequestContext::json_body() const {
  auto value = nlohmann::json::parse(body_, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Session& RequestContext::session() {
  if (!session_) {
    // The empty session comes first, so a request without the cookie still has one to write to.
    // From here on session_loaded() is true, even if the caller only reads.
    session_.emplace();
    for (const auto& [name, value] : parse_cookie_header(request_.get_header_value("Cookie"))) {
      if (name == kSessionCookieName) {
        session_ = services_.sessions.decode(value);
        break;
      }
    }
  }
  return *session_;
}

void RequestContext::flash(std::string message, std::string category) {
  session().flash(std::move(message), std::move(category));
}

const User* RequestContext::current_user() {
  if (!user_loaded_) {
    // Set before the load, not after: load_current_user receives this context, and if it asks for
    // current_user in turn it gets nullptr instead of recursing without end. An anonymous result
    // is remembered too, so the lookup is not repeated.
    user_loaded_ = true;
    user_ = services_.login.load_current_user(*this);
  }
  return user_ ? &*user_ : nullptr;
}

std::string RequestContext::url_for(std::string_view endpoint, const UrlParams& params) const {
  return client_.prefix + services_.router.build_url(endpoint, params);
}

UrlPattern RequestContext::url_pattern(std::string_view endpoint, std::string_view name) const {
  UrlPattern out = services_.router.url_pattern(endpoint, name);
  out.prepend(client_.prefix);
  return out;
}

// The file name is appended as it stands, without encoding, so it has to be URL-ready already.
std::string RequestContext::static_url(std::string_view file) const {
  return client_.prefix + services_.static_files.url_prefix() + "/" + std::string(file);
}

// Has side effects: it may load the session and the user, and with show_flashes it removes the
// messages from the session. Call it once per page, or the second call finds no messages.
PageValue RequestContext::page_wide(bool show_flashes) {
  PageValue page = PageValue::object();
  page.reserve(10);
  page.set("prefix", client_.prefix);
  page.set("static", client_.prefix + services_.static_files.url_prefix());

  if (show_flashes) {
    PageValue mensajes = PageValue::list();
    for (auto& f : session().take_flashes()) {
      PageValue m = PageValue::object();
      m.reserve(3);
      // alert_class has to read the category before the next line moves it away.
      m.set("clase", alert_class(f.category));
      m.set("categoria", std::move(f.category));
      m.set("mensaje", std::move(f.message));
      mensajes.push_back(std::move(m));
    }
    page.set("mensajes", std::move(mensajes));
  }

  if (const User* user = current_user()) {
    PageValue u = PageValue::object();
    u.reserve(5);
    u.set("username", user->username);
    u.set("display_name", user->display_name);
    u.set("role", user->role);
    u.set("is_admin", PageValue::flag(user->is_admin));
    u.set("clinica_id", user->clinica_id);
    page.set("usuario", std::move(u));

    // url_for throws on an unknown endpoint; the test lets pages render where no logout route is
    // registered.
    if (services_.router.has_endpoint("auth.logout"))
      page.set("logout_url", url_for("auth.logout"));
    if (auto nombre = session().get_string(session_keys::kActiveClinicaNombre)) {
      page.set("active_clinica_nombre", std::move(*nombre));
    }
  }

  for (const auto& provider : services_.page_values) provider(*this, page);
  return page;
}

// Like the other render methods, this writes status and body only after rendering has finished, so
// a TemplateError leaves both untouched. The flash messages are already out of the session by
// then.
void RequestContext::render_data(const std::string& template_name, mustache::data data,
                                 int status) {
  const PageValue wide = page_wide(true);
  html(services_.templates.render_in_layout(template_name, {.data = &data, .page_wide = &wide}),
       status);
}

void RequestContext::render_rows(const std::string& template_name, mustache::data data,
                                 const std::string& section, const RowTable& rows, int status) {
  const PageValue wide = page_wide(true);
  html(services_.templates.render_in_layout(template_name, std::move(data), section, rows, &wide),
       status);
}

void RequestContext::render(const std::string& template_name, const nlohmann::json& data,
                            int status) {
  const PageValue wide = page_wide(true);
  html(services_.templates.render_in_layout(template_name, {.json = &data, .page_wide = &wide}),
       status);
}

void RequestContext::render_bare(const std::string& template_name, const nlohmann::json& data,
                                 int status) {
  const PageValue wide = page_wide(true);
  html(services_.templates.render(template_name, {.json = &data, .page_wide = &wide}), status);
}

namespace {

// `body` as the response's content: moved in (the library's own setter
// takes a const reference and copies it, a whole page or document again).
void set_body(httplib::Response& res, std::string body, const std::string& content_type) {
  res.body = std::move(body);
  // set_header adds an entry and does not replace one, so without the erase a second answer, such
  // as abort after html, would carry two Content-Type headers.
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", content_type);
}

// Pages, JSON and documents may carry patient data: no cache (the browser's
// or a proxy's) keeps a copy. Static files have their own caching.
void set_no_store(httplib::Response& res) {
  if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
}

}  // namespace

void RequestContext::html(std::string body, int status) {
  response_.status = status;
  set_no_store(response_);
  response_.set_header("X-Frame-Options", "SAMEORIGIN");
  set_body(response_, std::move(body), "text/html; charset=utf-8");
}

void RequestContext::json(const nlohmann::json& value, int status) {
  response_.status = status;
  set_no_store(response_);
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default
  // handler would throw. The -1 gives compact output, and false leaves non-ASCII letters as UTF-8.
  set_body(response_, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
           "application/json");
}

void RequestContext::text(std::string body, std::string content_type, int status) {
  response_.status = status;
  set_no_store(response_);
  set_body(response_, std::move(body), content_type);
}

void RequestContext::redirect(std::string location, int status) {
  response_.set_redirect(location, status);
}

void RequestContext::redirect_to(std::string_view endpoint, const UrlParams& params) {
  redirect(url_for(endpoint, params));
}

bool RequestContext::send_file(const std::filesystem::path& path, const FileOptions& options) {
  // Sent from the open file in pieces as the client takes them, so a large
  // file is never held in memory; the open file stays readable even when it
  // is removed meanwhile.
  struct Reading {
    std::ifstream in;
    std::vector<char> buffer;
  };
  // The content provider runs after this method has returned, so the lambda has to own the stream
  // and buffer. They sit behind a shared_ptr because std::function needs a copyable callable and
  // an ifstream cannot be copied.
  auto reading = std::make_shared<Reading>();
  reading->in.open(path, std::ios::binary);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // Checked before the response is touched: on false nothing has been set, and the caller can
  // still answer with abort(404).
  if (!reading->in || ec) return false;
  // The library cuts the answer to the requested ranges but keeps the
  // status it is given: a part must not look like the whole file.
  response_.status = request_.ranges.empty() ? 200 : 206;
  set_no_store(response_);
  set_disposition(options);
  response_.set_content_provider(
      static_cast<std::size_t>(size), options.content_type,
      [reading](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        constexpr std::size_t kPiece = 64 * 1024;
        reading->buffer.resize(kPiece);
        // A read that ran into the end of the file leaves the stream failed, and seekg and read
        // would then do nothing.
        reading->in.clear();
        reading->in.seekg(static_cast<std::streamoff>(offset));
        reading->in.read(reading->buffer.data(),
                         static_cast<std::streamsize>(std::min(length, kPiece)));
        const std::streamsize got = reading->in.gcount();
        // Writing less than length is fine, as the library asks again from the new offset: a
        // 150000-byte file goes out as 65536, 65536 and 18928 bytes. Reading nothing, say from a
        // file cut short meanwhile, returns false and ends the transfer.
        return got > 0 && sink.write(reading->buffer.data(), static_cast<std::size_t>(got));
      });
  return true;
}

void RequestContext::send_bytes(std::string bytes, const FileOptions& options) {
  response_.status = 200;
  set_no_store(response_);
  set_disposition(options);
  set_body(response_, std::move(bytes), options.content_type);
}

void RequestContext::set_disposition(const FileOptions& options) {
  if (options.download_name.empty() && !options.as_attachment) return;
  const std::string name = options.download_name.empty() ? "archivo" : options.download_name;
  std::string disposition = options.as_attachment ? "attachment" : "inline";
  // The name goes out twice: filename holds the ASCII form for clients that know no other,
  // filename* the full UTF-8 name, percent-encoded.
  disposition += "; filename=\"" + ascii_file_name(name) + "\"";
  disposition += "; filename*=UTF-8''" + url_encode(name);
  response_.set_header("Content-Disposition", disposition);
}

// Writes the error page and returns normally, so a handler still has to return by itself
// afterwards. page_wide(false) leaves the flash messages in the session for the next page. Only a
// TemplateError from rendering leads to the fallback page; other exceptions pass through.
void RequestContext::abort(int status) {
  const mustache::data page = error_data(status);
  const PageValue wide = page_wide(false);
  try {
    html(services_.templates.render_in_layout("error.html", {.data = &page, .page_wide = &wide}),
         status);
  } catch (const TemplateError&) {
    html(fallback_error_html(status), status);
  }
}

void RequestContext::set_header(const std::string& name, const std::string& value) {
  response_.set_header(name, value);
}

void RequestContext::add_cookie(const std::string& set_cookie_value) {
  // The headers are a multimap, so each cookie gets its own Set-Cookie line.
  response_.headers.emplace("Set-Cookie", set_cookie_value);
}

void RequestContext::set_body_parts(std::string body, FormData form,
                                    std::vector<UploadedFile> files) {
  body_ = std::move(body);
  form_ = std::move(form);
  files_ = std::move(files);
}

std::string error_page_html(const Templates& templates, int status, std::string_view prefix) {
  try {
    mustache::data page = error_data(status);
    // Without a context there is no page_wide, so these two values are set by hand under the same
    // names. "/static" is written out and has to agree with StaticFiles::url_prefix().
    page.set("prefix", std::string(prefix));
    page.set("static", std::string(prefix) + "/static");
    return templates.render_in_layout("error.html", page);
  } catch (const TemplateError&) {
    return fallback_error_html(status);
  }
}

}  // namespace orvalis
