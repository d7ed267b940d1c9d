/*
 * Sends HTTP requests to one server through libcurl and carries cookies from one request to the
 * next. The get and post calls describe a request and hand it to perform(), which sets up the
 * handle, adds headers, cookies and body, runs the transfer and then updates the jar from the
 * reply. During the transfer libcurl calls on_body and on_header, which fill the response that
 * perform() returns. The handle and the jar are shared by successive calls, so requests on one
 * client must run one after another.
 */
#include "support/http_client.h"

#include <curl/curl.h>

#include <mutex>

#include "web/http_util.h"

namespace orvalis::testing {

// The pointers borrow the caller's arguments and need to stay valid only until perform() returns.
// Callers fill the fields by position, so their order matters. A multipart or body pointer makes
// libcurl send a POST; with neither it sends a GET.
struct HttpClient::Request {
  std::string method;
  std::string path;
  const Headers* extra = nullptr;
  const std::string* body = nullptr;
  std::string content_type;
  const std::vector<MultipartItem>* multipart = nullptr;
};

namespace {

// Runs once per chunk, so it appends. Returning any count other than the one received would make
// libcurl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// libcurl passes one whole header line per call, including the status line and the closing blank
// line, which has no colon and is skipped.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* response = static_cast<HttpResponse*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    response->headers.clear();  // a new response (after 100 Continue, say)
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    response->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                   std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

}  // namespace

std::string HttpResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

// Keeps repeated headers apart, in the order received; perform() relies on this because a server
// sends one Set-Cookie per cookie.
std::vector<std::string> HttpResponse::headers_named(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) out.push_back(value);
  }
  return out;
}

// libcurl's global set-up is not thread-safe, and clients are made on many
// test threads at once.
void* new_curl_handle() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return curl_easy_init();
}

// If no handle could be made, curl_ stays null and perform() returns an empty response with status
// 0.
HttpClient::HttpClient(std::string host, int port)
    : base_("http://" + host + ":" + std::to_string(port)), curl_(new_curl_handle()) {}

HttpClient::~HttpClient() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

HttpClient::HttpClient(HttpClient&& other) noexcept
    : base_(std::move(other.base_)), curl_(other.curl_), jar_(std::move(other.jar_)) {
  // Both objects would otherwise clean up the same handle.
  other.curl_ = nullptr;
}

// Swapping leaves the old handle with `other`, whose destructor frees it.
HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  std::swap(base_, other.base_);
  std::swap(curl_, other.curl_);
  std::swap(jar_, other.jar_);
  return *this;
}

// A failed transfer gives status 0, though body and headers may already hold what arrived before
// the failure.
HttpResponse HttpClient::perform(const Request& request) {
  HttpResponse response;
  CURL* curl = static_cast<CURL*>(curl_);
  if (!curl) return response;
  // Clears the previous request's options, such as its body pointer, but keeps open connections
  // for reuse.
  curl_easy_reset(curl);
  const std::string url = base_ + request.path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for time-outs, which would be unsafe with clients on several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Seconds for the whole transfer; running over ends as status 0.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);

  // A header name with no value removes the Expect header libcurl may add to larger bodies, so it
  // does not pause for a 100 Continue.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  bool has_cookie_header = false;
  if (request.extra) {
    for (const auto& [name, value] : *request.extra) {
      has_cookie_header |= iequals(name, "Cookie");
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
  }
  // A Cookie header given by the caller replaces the jar for this request. Otherwise a jar holding
  // a=1 and b=2 sends "Cookie: a=1; b=2".
  if (!has_cookie_header && !jar_.empty()) {
    std::string cookie = "Cookie: ";
    bool first = true;
    for (const auto& [name, value] : jar_) {
      if (!first) cookie += "; ";
      first = false;
      cookie += name + "=" + value;
    }
    headers = curl_slist_append(headers, cookie.c_str());
  }
  curl_mime* mime = nullptr;
  if (request.multipart) {
    mime = curl_mime_init(curl);
    for (const MultipartItem& item : *request.multipart) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, item.name.c_str());
      // The explicit size lets content contain zero bytes.
      curl_mime_data(part, item.content.data(), item.content.size());
      if (!item.filename.empty()) curl_mime_filename(part, item.filename.c_str());
      if (!item.content_type.empty()) curl_mime_type(part, item.content_type.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  } else if (request.body) {
    headers = curl_slist_append(headers, ("Content-Type: " + request.content_type).c_str());
    // libcurl does not copy this data, so the body must outlive the transfer; the size makes it
    // send zero bytes too.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  const CURLcode rc = curl_easy_perform(curl);
  // An HTTP error such as 404 is still CURLE_OK here; only a failed transfer takes the other
  // branch.
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
  } else {
    response.status = 0;
  }
  // The handle uses the list and the mime during the transfer, so they can be freed only after it.
  curl_slist_free_all(headers);
  if (mime) curl_mime_free(mime);

  // For "sid=abc; Path=/" eq is 3 and semi is 7, so the value is the 3 characters "abc". Path and
  // other attributes are not stored.
  for (const std::string& set_cookie : response.headers_named("Set-Cookie")) {
    const auto eq = set_cookie.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = set_cookie.substr(0, eq);
    const auto semi = set_cookie.find(';', eq);
    const std::string value =
        set_cookie.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
    // Deletion is recognised by these texts, not by comparing dates with the clock.
    const bool expired = set_cookie.find("Max-Age=0") != std::string::npos ||
                         set_cookie.find("Expires=Thu, 01 Jan 1970") != std::string::npos;
    if (expired) {
      jar_.erase(name);
    } else {
      jar_[name] = value;
    }
  }
  return response;
}

HttpResponse HttpClient::get(const std::string& path, const Headers& extra) {
  return perform({"GET", path, &extra, nullptr, {}, nullptr});
}

HttpResponse HttpClient::post_form(const std::string& path, const Fields& fields,
                                   const Headers& extra) {
  // The encoded temporary lives until the end of this statement, which covers the whole transfer.
  return post_body(path, encode_form(fields), "application/x-www-form-urlencoded", extra);
}

HttpResponse HttpClient::post_json(const std::string& path, const nlohmann::json& body,
                                   const Headers& extra) {
  return post_body(path, body.dump(), "application/json", extra);
}

HttpResponse HttpClient::post_multipart(const std::string& path,
                                        const std::vector<MultipartItem>& items,
                                        const Headers& extra) {
  return perform({"POST", path, &extra, nullptr, {}, &items});
}

HttpResponse HttpClient::post_body(const std::string& path, const std::string& body,
                                   const std::string& content_type, const Headers& extra) {
  return perform({"POST", path, &extra, &body, content_type, nullptr});
}

// Cookies set by the redirect itself are already in the jar and go out with this GET.
HttpResponse HttpClient::follow(const HttpResponse& redirect, const Headers& extra) {
  return get(redirect.location(), extra);
}

// A cookie stored with an empty value gives "", not nullopt.
std::optional<std::string> HttpClient::cookie(const std::string& name) const {
  const auto it = jar_.find(name);
  if (it == jar_.end()) return std::nullopt;
  return it->second;
}

void HttpClient::set_cookie(const std::string& name, const std::string& value) {
  jar_[name] = value;
}

void HttpClient::erase_cookie(const std::string& name) { jar_.erase(name); }

std::string encode_form(const Fields& fields) { return build_query(fields); }

}  // namespace orvalis::testing
