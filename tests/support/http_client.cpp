#include "support/http_client.h"

#include "web/http_util.h"

namespace orvalis::testing {

std::string HttpResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

std::vector<std::string> HttpResponse::headers_named(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) out.push_back(value);
  }
  return out;
}

HttpClient::HttpClient(std::string host, int port) : client_(host, port) {
  client_.set_keep_alive(true);
  client_.set_follow_location(false);
  client_.set_connection_timeout(5);
  client_.set_read_timeout(30);
  client_.set_write_timeout(30);
}

httplib::Headers HttpClient::with_cookies(const httplib::Headers& extra) const {
  httplib::Headers headers = extra;
  if (!jar_.empty() && headers.find("Cookie") == headers.end()) {
    std::string cookie;
    for (const auto& [name, value] : jar_) {
      if (!cookie.empty()) cookie += "; ";
      cookie += name + "=" + value;
    }
    headers.emplace("Cookie", cookie);
  }
  return headers;
}

HttpResponse HttpClient::finish(const httplib::Result& result) {
  HttpResponse out;
  if (!result) return out;
  out.status = result->status;
  out.body = result->body;
  out.headers = result->headers;
  for (const std::string& set_cookie : out.headers_named("Set-Cookie")) {
    const auto eq = set_cookie.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = set_cookie.substr(0, eq);
    const auto semi = set_cookie.find(';', eq);
    const std::string value =
        set_cookie.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
    const bool expired = set_cookie.find("Max-Age=0") != std::string::npos ||
                         set_cookie.find("Expires=Thu, 01 Jan 1970") != std::string::npos;
    if (expired) {
      jar_.erase(name);
    } else {
      jar_[name] = value;
    }
  }
  return out;
}

HttpResponse HttpClient::get(const std::string& path, const httplib::Headers& extra) {
  return finish(client_.Get(path, with_cookies(extra)));
}

HttpResponse HttpClient::post_form(const std::string& path, const Fields& fields,
                                   const httplib::Headers& extra) {
  return post_body(path, encode_form(fields), "application/x-www-form-urlencoded", extra);
}

HttpResponse HttpClient::post_json(const std::string& path, const nlohmann::json& body,
                                   const httplib::Headers& extra) {
  return post_body(path, body.dump(), "application/json", extra);
}

HttpResponse HttpClient::post_multipart(const std::string& path,
                                        const httplib::MultipartFormDataItems& items,
                                        const httplib::Headers& extra) {
  return finish(client_.Post(path, with_cookies(extra), items));
}

HttpResponse HttpClient::post_body(const std::string& path, const std::string& body,
                                   const std::string& content_type, const httplib::Headers& extra) {
  return finish(client_.Post(path, with_cookies(extra), body, content_type));
}

HttpResponse HttpClient::follow(const HttpResponse& redirect, const httplib::Headers& extra) {
  return get(redirect.location(), extra);
}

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
