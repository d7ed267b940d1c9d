// A small HTTP client for tests: one keep-alive connection to a server on
// loopback, a cookie jar like a browser's (Set-Cookie kept, sent back,
// expired ones dropped), redirects not followed. Not thread-safe: one per
// test thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace orvalis::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;  // 0: no answer (connection failed)
  std::string body;
  httplib::Headers headers;

  std::string header(const std::string& name) const;
  std::vector<std::string> headers_named(const std::string& name) const;
  std::string location() const { return header("Location"); }
};

class HttpClient {
 public:
  HttpClient(std::string host, int port);

  HttpResponse get(const std::string& path, const httplib::Headers& extra = {});
  HttpResponse post_form(const std::string& path, const Fields& fields,
                         const httplib::Headers& extra = {});
  HttpResponse post_json(const std::string& path, const nlohmann::json& body,
                         const httplib::Headers& extra = {});
  HttpResponse post_multipart(const std::string& path, const httplib::MultipartFormDataItems& items,
                              const httplib::Headers& extra = {});
  HttpResponse post_body(const std::string& path, const std::string& body,
                         const std::string& content_type, const httplib::Headers& extra = {});
  // GET of a response's Location (which must be a path on this server).
  HttpResponse follow(const HttpResponse& redirect, const httplib::Headers& extra = {});

  std::optional<std::string> cookie(const std::string& name) const;
  void set_cookie(const std::string& name, const std::string& value);
  void erase_cookie(const std::string& name);
  void clear_cookies() { jar_.clear(); }

 private:
  httplib::Headers with_cookies(const httplib::Headers& extra) const;
  HttpResponse finish(const httplib::Result& result);

  httplib::Client client_;
  std::map<std::string, std::string> jar_;
};

// Encodes fields as application/x-www-form-urlencoded.
std::string encode_form(const Fields& fields);

}  // namespace orvalis::testing
