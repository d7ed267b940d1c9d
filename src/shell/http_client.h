// The one HTTP client of the program, over libcurl. Every outgoing call
// (sign-in, the central-server client, the cloud upload, the update check)
// goes through an HttpClient owned by the App.
//
// A call answers either "no usable reply" (the connection was refused, the
// name did not resolve, TLS failed, a time-out struck, the address was
// malformed) with its kind and libcurl's text, or a reply with its status and
// body, whatever the status. Interpreting the status is the caller's business.
//
// Thread safety: one HttpClient may be used from any number of threads at
// once. Each call uses its own transfer; DNS answers, TLS sessions and idle
// connections are shared between calls under the client's own locks. The
// HttpClient must outlive every call in flight.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvalis {

// One part of a multipart/form-data body. A part with an empty `filename`
// is a plain text field.
struct MultipartPart {
  std::string name;
  std::string data;
  std::string filename;
  std::string content_type;  // empty: libcurl's default for the part
  // When set, the part's bytes are read from this file while the request
  // is sent, in small pieces (`data` is then ignored): a large file is never
  // held in memory. A file that cannot be read fails the call as kOther.
  std::optional<std::filesystem::path> data_file;
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, DELETE, ...
  std::string url;
  // Sent as "Authorization: Bearer <token>" when set and not empty.
  std::optional<std::string> bearer_token;
  // Body: at most one of these. A JSON body is sent with
  // "Content-Type: application/json"; `multipart` as multipart/form-data.
  std::optional<nlohmann::json> json_body;
  std::vector<MultipartPart> multipart;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  // Longest wait for the connection (TCP and TLS) to be set up.
  std::chrono::milliseconds connect_timeout{10000};
  // Longest wait for data once connected: the call fails when no byte moves
  // in either direction for this long (whole seconds, at least one).
  std::chrono::milliseconds read_timeout{30000};
  // When set, a bound on the whole call as well.
  std::optional<std::chrono::milliseconds> total_timeout;

  // A request with the same connect and read time-out, the usual case.
  static HttpRequest make(std::string method, std::string url, std::chrono::milliseconds timeout);
};

enum class TransportErrorKind {
  kConnectionRefused,  // nothing listening, or the host refused
  kNameNotResolved,    // unknown host name (or proxy)
  kTimeout,            // connect, read or total time-out
  kTls,                // handshake, certificate or other TLS failure
  kMalformedUrl,       // the address cannot be used at all
  kOther,              // any other transport failure (reset, bad reply, ...)
};

// Stable lower-case name of a kind ("connection_refused", "timeout", ...),
// for logs and tests.
std::string_view transport_error_kind_name(TransportErrorKind kind);

struct TransportError {
  TransportErrorKind kind = TransportErrorKind::kOther;
  std::string message;  // libcurl's description, never empty
};

struct HttpReply {
  long status = 0;
  std::string body;
  std::string content_type;  // the reply's Content-Type, may be empty

  // The body parsed as JSON; nullopt when it is not JSON.
  std::optional<nlohmann::json> json() const;
  // The body parsed as JSON when it is a JSON object; nullopt otherwise.
  std::optional<nlohmann::json> json_object() const;
};

class [[nodiscard]] HttpResult {
 public:
  HttpResult(HttpReply reply) : value_(std::move(reply)) {}       // NOLINT(implicit)
  HttpResult(TransportError error) : value_(std::move(error)) {}  // NOLINT(implicit)

  bool has_reply() const { return std::holds_alternative<HttpReply>(value_); }
  // Precondition: has_reply().
  const HttpReply& reply() const { return std::get<HttpReply>(value_); }
  // Precondition: !has_reply().
  const TransportError& error() const { return std::get<TransportError>(value_); }

 private:
  std::variant<HttpReply, TransportError> value_;
};

class HttpClient {
 public:
  // Initialises libcurl for the process (idempotent, thread-safe in the
  // libcurl this program builds against).
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and waits for the whole reply. Never throws for
  // outside causes; redirects are not followed; no "Expect: 100-continue".
  HttpResult send(const HttpRequest& request) const;

 private:
  struct ShareDeleter {
    void operator()(void* share) const;
  };

  // One mutex per kind of shared data (libcurl has fewer than 16 kinds);
  // heap-held so its address stays put for libcurl's lock callbacks.
  std::unique_ptr<std::array<std::mutex, 16>> locks_;
  std::unique_ptr<void, ShareDeleter> share_;
};

// RFC 3986 percent-encoding of `value` as one path segment: every byte that
// is not an unreserved character, a sub-delimiter, ":" or "@" becomes %XX.
// An ordinary e-mail address passes unchanged; "/", "?", "#", "%" and white
// space never do, and the dot-segments "." and ".." are encoded whole.
std::string percent_encode_segment(std::string_view value);

// RFC 3986 percent-encoding of `value`'s bytes keeping only ASCII letters,
// digits and "_.-~" (for the user and password of a connection URI).
std::string percent_encode_strict(std::string_view value);

}  // namespace orvalis
