// A small HTTP client for tests (libcurl): one reused connection to a
// server on loopback, a cookie jar like a browser's (Set-Cookie kept and
// sent back, expired ones dropped), redirects not followed, headers exactly
// as sent (Location is not decoded). Never uses a proxy. Not thread-safe:
// one per test thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvalis::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;
// Extra request headers, name and value.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct MultipartItem {
  std::string name;
  std::string content;
  std::string filename;      // empty: a plain text field
  std::string content_type;  // for files
};

struct HttpResponse {
  int status = 0;  // 0: no answer (connection failed)
  std::string body;
  Headers headers;  // in order received, names as sent

  // The first header of that name (case-insensitive), or "".
  std::string header(const std::string& name) const;
  std::vector<std::string> headers_named(const std::string& name) const;
  std::string location() const { return header("Location"); }
};

class HttpClient {
 public:
  HttpClient(std::string host, int port);
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  HttpResponse get(const std::string& path, const Headers& extra = {});
  HttpResponse post_form(const std::string& path, const Fields& fields, const Headers& extra = {});
  HttpResponse post_json(const std::string& path, const nlohmann::json& body,
                         const Headers& extra = {});
  HttpResponse post_multipart(const std::string& path, const std::vector<MultipartItem>& items,
                              const Headers& extra = {});
  HttpResponse post_body(const std::string& path, const std::string& body,
                         const std::string& content_type, const Headers& extra = {});
  // GET of a response's Location (a path on this server).
  HttpResponse follow(const HttpResponse& redirect, const Headers& extra = {});

  std::optional<std::string> cookie(const std::string& name) const;
  void set_cookie(const std::string& name, const std::string& value);
  void erase_cookie(const std::string& name);
  void clear_cookies() { jar_.clear(); }

 private:
  struct Request;
  HttpResponse perform(const Request& request);

  std::string base_;
  void* curl_ = nullptr;  // CURL*
  std::map<std::string, std::string> jar_;
};

// Encodes fields as application/x-www-form-urlencoded.
std::string encode_form(const Fields& fields);

}  // namespace orvalis::testing
