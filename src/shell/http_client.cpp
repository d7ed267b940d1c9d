/*
 * Turns an HttpRequest into one blocking libcurl transfer and its outcome into a reply or a
 * classified transport error. HttpClient owns a share handle whose callbacks lock the mutexes in
 * locks_; send attaches it to a fresh easy handle. Send then sets options, headers and body, lets
 * write_body fill a ReplySink during the transfer, and either passes the failure code to classify
 * or moves the sink into an HttpReply. Buffers libcurl only points to, such as the JSON text, must
 * live until the transfer ends.
 */
#include "shell/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace orvalis {
namespace {

// Replies larger than this are refused rather than held in memory: nothing
// the program talks to answers more than a small JSON document.
constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

struct ReplySink {
  std::string body;
  bool overflow = false;
};

// libcurl calls this once per received piece, so the limit is checked against the running total
// before each append. A body of exactly kMaxReplyBytes still passes; one byte more sets overflow,
// which lets send tell this stop from other write errors.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  const size_t n = size * count;
  if (sink->body.size() + n > kMaxReplyBytes) {
    sink->overflow = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  return n;
}

// The access argument is ignored: shared and exclusive requests both take the plain mutex.
// unlock_cb must compute the same index from `data`, or it would release a mutex that this one did
// not lock.
void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  auto* locks = static_cast<std::array<std::mutex, 16>*>(user);
  (*locks)[static_cast<size_t>(data) % locks->size()].lock();
}

void unlock_cb(CURL*, curl_lock_data data, void* user) {
  auto* locks = static_cast<std::array<std::mutex, 16>*>(user);
  (*locks)[static_cast<size_t>(data) % locks->size()].unlock();
}

TransportErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return TransportErrorKind::kConnectionRefused;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportErrorKind::kNameNotResolved;
    // Connect, total and low-speed limits all end with this code, so the kind does not tell which
    // of them struck.
    case CURLE_OPERATION_TIMEDOUT:
      return TransportErrorKind::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return TransportErrorKind::kTls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return TransportErrorKind::kMalformedUrl;
    // An oversized reply lands here too, because write_body's refusal surfaces as
    // CURLE_WRITE_ERROR.
    default:
      return TransportErrorKind::kOther;
  }
}

// Rounds up, since the low-speed option takes whole seconds: 1500 ms gives 2499 / 1000 = 2, and
// 1000 ms stays 1. Zero is raised to 1 because libcurl reads 0 as "check disabled".
long whole_seconds_at_least_one(std::chrono::milliseconds ms) {
  const auto s = (ms.count() + 999) / 1000;
  return static_cast<long>(std::max<std::int64_t>(1, s));
}

// Percent-encodes every byte of `value` except ASCII letters, digits and
// the characters of `keep`.
std::string percent_encode_keeping(std::string_view value, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  // The unsigned type matters: a byte of 0x80 or more in a signed char would make the kHex index
  // negative. UTF-8 text is encoded byte by byte, so 0xC3 0xA9 becomes "%C3%A9".
  for (unsigned char c : value) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

HttpRequest HttpRequest::make(std::string method, std::string url,
                              std::chrono::milliseconds timeout) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  // The one value is applied to each phase separately, and total_timeout stays unset, so a call
  // that keeps receiving data may last longer than `timeout`.
  r.connect_timeout = timeout;
  r.read_timeout = timeout;
  return r;
}

std::string_view transport_error_kind_name(TransportErrorKind kind) {
  switch (kind) {
    case TransportErrorKind::kConnectionRefused:
      return "connection_refused";
    case TransportErrorKind::kNameNotResolved:
      return "name_not_resolved";
    case TransportErrorKind::kTimeout:
      return "timeout";
    case TransportErrorKind::kTls:
      return "tls";
    case TransportErrorKind::kMalformedUrl:
      return "malformed_url";
    case TransportErrorKind::kOther:
      break;
  }
  return "other";
}

std::optional<nlohmann::json> HttpReply::json() const {
  // With exceptions off, a parse failure yields a discarded value instead of a throw; an empty
  // body ends that way as well.
  auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::optional<nlohmann::json> HttpReply::json_object() const {
  auto parsed = json();
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

void HttpClient::ShareDeleter::operator()(void* share) const {
  curl_share_cleanup(static_cast<CURLSH*>(share));
}

// locks_ is built in the initialiser list, so the mutexes exist before the share handle is given
// their address.
HttpClient::HttpClient() : locks_(std::make_unique<std::array<std::mutex, 16>>()) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    throw std::runtime_error("libcurl could not be initialised");
  }
  CURLSH* share = curl_share_init();
  if (share == nullptr) throw std::runtime_error("libcurl share could not be created");
  share_.reset(share);
  // The callbacks and their mutexes are set before any kind of data is marked as shared.
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_cb);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_cb);
  curl_share_setopt(share, CURLSHOPT_USERDATA, locks_.get());
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

HttpClient::~HttpClient() {
  // Released by hand because members are destroyed only after this body, which would free the
  // share after curl_global_cleanup. The mutexes must still exist here, as libcurl may call the
  // lock callbacks while it frees the share.
  share_.reset();
  curl_global_cleanup();
}

HttpResult HttpClient::send(const HttpRequest& request) const {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy)
    return TransportError{TransportErrorKind::kOther, "libcurl could not start a transfer"};
  CURL* h = easy.get();

  char error_buffer[CURL_ERROR_SIZE] = {0};
  ReplySink sink;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Only the web's own schemes: a configured address can never make this
  // client read a local file or talk another protocol.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect therefore comes back as an ordinary reply with its 3xx status.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Paths are sent as built: encoded segments are never squashed.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // Keeps libcurl from using signals for time-outs, which would be process-wide and unsuitable
  // with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, share_.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  // "No byte for read_timeout" is libcurl's low-speed check at 1 byte/s.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, whole_seconds_at_least_one(request.read_timeout));
  if (request.total_timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
  }

  // The list stays a raw pointer while it grows, because the first append changes its head. Until
  // `headers` takes it over below, an early return has to free it.
  curl_slist* raw_headers = nullptr;
  auto add_header = [&raw_headers](const std::string& line) {
    // A failed append returns null and leaves the old list intact; storing that null would lose
    // the only pointer to it.
    if (curl_slist* next = curl_slist_append(raw_headers, line.c_str())) raw_headers = next;
  };
  // A header name with nothing after the colon tells libcurl to leave out the header it would
  // otherwise add itself.
  add_header("Expect:");
  if (request.bearer_token && !request.bearer_token->empty()) {
    add_header("Authorization: Bearer " + *request.bearer_token);
  }
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);

  // Both body holders are declared outside the branches so that they outlive curl_easy_perform:
  // CURLOPT_POSTFIELDS keeps the pointer and does not copy the text.
  std::string json_text;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  const bool is_get = request.method == "GET";
  const bool is_post = request.method == "POST";
  // A JSON body wins when both kinds are set, and the multipart parts are then not sent.
  if (request.json_body) {
    json_text = request.json_body->dump();
    add_header("Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_text.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_text.size()));
  } else if (!request.multipart.empty()) {
    mime.reset(curl_mime_init(h));
    for (const auto& p : request.multipart) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      if (p.data_file) {
        // Sets the part's file name to the file's own; the given one follows.
        if (curl_mime_filedata(part, p.data_file->c_str()) != CURLE_OK) {
          curl_slist_free_all(raw_headers);
          return TransportError{TransportErrorKind::kOther,
                                "no se pudo leer " + p.data_file->filename().string()};
        }
      } else {
        // The explicit length lets the data hold zero bytes; libcurl copies it into the part.
        curl_mime_data(part, p.data.data(), p.data.size());
      }
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  } else if (is_post) {
    // A POST without a body still needs this option, since the method is not named below for POST
    // and libcurl would otherwise send a GET. The explicit size makes it an empty body.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else if (is_get) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  // A body makes libcurl POST; any other method is named explicitly.
  const bool has_body = request.json_body.has_value() || !request.multipart.empty();
  // PUT with JSON is set up as a POST and renamed here; DELETE without a body renames the default
  // GET. A GET that carries a body must be named too, or it would go out as POST.
  if (!is_post && (!is_get || has_body)) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    // libcurl may fail without filling the buffer; its generic text for the code then keeps the
    // message from being empty.
    std::string message = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    if (sink.overflow) message = "reply larger than the client accepts";
    return TransportError{classify(code), std::move(message)};
  }

  HttpReply reply;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  // The string belongs to the easy handle, so it is copied before the handle is freed; it is null
  // when the reply had no such header.
  char* content_type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type) {
    reply.content_type = content_type;
  }
  reply.body = std::move(sink.body);
  return reply;
}

// Only the exact values "." and ".." are special; "a/b c" becomes "a%2Fb%20c" and "..." passes
// unchanged.
std::string percent_encode_segment(std::string_view value) {
  // "." and ".." would be read as dot-segments and move the request to
  // another path; encoded, they are plain values.
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  return percent_encode_keeping(value, "-._~!$&'()*+,;=:@");
}

// Unlike the segment form, this also encodes delimiters: "p@s:1" becomes "p%40s%3A1".
std::string percent_encode_strict(std::string_view value) {
  return percent_encode_keeping(value, "-._~");
}

}  // namespace orvalis
