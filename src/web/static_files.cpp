/*
 * Keeps static assets in memory and answers GET and HEAD requests from there. The constructor
 * reads each file once, computes an ETag from its content, stores gzip and Brotli copies where
 * they save space, and folds the names and tags into one version string. A request then only looks
 * up a name, picks a stored form and either answers 304 or streams the shared bytes. The last
 * function reuses that streaming path for bodies that handlers have already put in a response.
 */
#include "web/static_files.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace orvalis {
namespace {

constexpr std::string_view kRoot = "/static/";
constexpr std::string_view kVersioned = "/static/v/";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
// The browser may keep a copy but has to ask again before using it; an unchanged file then costs
// only a 304.
constexpr std::string_view kRevalidate = "no-cache";
constexpr int kBrotliQuality = 5;
constexpr int kGzipLevel = 6;

struct TypeInfo {
  std::string_view extension;
  std::string_view content_type;
  bool compresses;
};

constexpr TypeInfo kTypes[] = {
    {".css", "text/css", true},
    {".js", "application/javascript", true},
    // Only the browser's developer tools read source maps: not worth the
    // start-up time of compressing them.
    {".map", "application/json; charset=utf-8", false},
    {".json", "application/json; charset=utf-8", true},
    {".svg", "image/svg+xml", true},
    {".html", "text/html; charset=utf-8", true},
    {".txt", "text/plain; charset=utf-8", true},
    {".png", "image/png", false},
    {".jpg", "image/jpeg", false},
    {".jpeg", "image/jpeg", false},
    {".gif", "image/gif", false},
    {".ico", "image/x-icon", false},
    {".webp", "image/webp", false},
    {".woff2", "font/woff2", false},
    {".woff", "font/woff", false},
    {".pdf", "application/pdf", false},
};

// The suffix test includes the dot and is case-sensitive, so "app.css.map" is a map and "x.json"
// does not match ".js". The fallback is static because a reference to it is returned.
const TypeInfo& type_of(std::string_view name) {
  static constexpr TypeInfo kUnknown{"", "application/octet-stream", false};
  for (const TypeInfo& t : kTypes) {
    if (name.ends_with(t.extension)) return t;
  }
  return kUnknown;
}

// FNV-1a, 64 bits: a cache key, not a security boundary.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h = 14695981039346656037ull) {
  // Reading bytes as unsigned keeps values from 0x80 up from being sign-extended into the high
  // bits. Passing an earlier result as `h` continues that hash, as if the inputs were joined.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string hex16(std::uint64_t v) {
  // Sixteen digits and the terminating null; zero padding keeps the length fixed, so 255 gives
  // "00000000000000ff".
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Returns null on failure, and the caller then goes without a gzip form. Adding 16 to the window
// bits makes zlib write a gzip wrapper instead of its own.
std::shared_ptr<const std::string> gzip_of(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, kGzipLevel, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return nullptr;
  // Sized for the worst case, so a single deflate call with Z_FINISH can complete the stream.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return nullptr;
  return std::make_shared<const std::string>(std::move(out));
}

std::shared_ptr<const std::string> brotli_of(const std::string& in) {
  // `size` goes into the encoder as the buffer's capacity and comes back as the length written,
  // hence the second resize.
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) return nullptr;
  std::string out(size, '\0');
  // Quality 5: Bootstrap's CSS in about 4 ms, 20 % larger than at the
  // slowest level 11 (about 280 ms), which would hold up every start.
  if (!BrotliEncoderCompress(kBrotliQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return nullptr;
  }
  out.resize(size);
  return std::make_shared<const std::string>(std::move(out));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("no se puede leer " + path.string());
  std::ostringstream content;
  content << in.rdbuf();
  // An empty file passes: inserting nothing marks `content` as failed, not `in`.
  if (in.bad()) throw std::runtime_error("no se puede leer " + path.string());
  return std::move(content).str();
}

// Whether Accept-Encoding allows `coding`: listed, and not with q=0.
bool accepts(std::string_view header, std::string_view coding) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    const auto semi = item.find(';');
    std::string_view name = item.substr(0, semi);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name != coding) continue;
    if (semi == std::string_view::npos) return true;
    std::string params(item.substr(semi + 1));
    std::erase(params, ' ');
    // Only zeros and dots after "q=" mean refusal: "q=0.0" refuses, while "q=0.5" stops at the 5
    // and allows.
    return !(params.starts_with("q=0") && params.find_first_not_of("0.", 2) == std::string::npos);
  }
  return false;
}

// Whether If-None-Match names `etag` or one of its encoded forms.
bool etag_matches(std::string_view header, std::string_view etag) {
  if (header.find('*') != std::string_view::npos) return true;
  // The stored tag is "<hash>"; encoded forms are "<hash>-br" and "<hash>-gz".
  const std::string_view bare = etag.substr(0, etag.size() - 1);  // without the closing quote
  // `bare` keeps its opening quote, so a match starts at the beginning of a tag, and a weak
  // W/"..." form matches too. The suffix check rejects longer tags that merely begin alike.
  for (auto pos = header.find(bare); pos != std::string_view::npos;
       pos = header.find(bare, pos + 1)) {
    const std::string_view rest = header.substr(pos + bare.size());
    if (rest.starts_with("\"") || rest.starts_with("-br\"") || rest.starts_with("-gz\""))
      return true;
  }
  return false;
}

void send_stored(httplib::Response& res, std::shared_ptr<const std::string> body,
                 const std::string& content_type) {
  // Read before the lambda takes over the pointer. The lambda's share keeps the bytes alive until
  // the library has finished sending.
  const std::size_t size = body->size();
  res.set_content_provider(
      size, content_type,
      [body = std::move(body)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(body->data() + offset, length);
      });
}

}  // namespace

StaticFiles::StaticFiles(const std::vector<std::filesystem::path>& dirs) {
  namespace fs = std::filesystem;
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    for (auto it =
             fs::recursive_directory_iterator(dir, fs::directory_options::follow_directory_symlink);
         it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file()) continue;
      // Relative with forward slashes on every platform, so it can be compared directly with the
      // rest of the URL path.
      std::string name = it->path().lexically_relative(dir).generic_string();
      // The first directory that holds a name wins; later ones only add names not seen yet.
      if (files_.contains(name)) continue;
      File file;
      const TypeInfo& type = type_of(name);
      file.content_type = std::string(type.content_type);
      auto content = std::make_shared<const std::string>(read_file(it->path()));
      file.etag = "\"" + hex16(fnv1a(*content)) + "\"";
      if (type.compresses && content->size() > 256) {
        file.gzip = gzip_of(*content);
        file.brotli = brotli_of(*content);
        // A compressed form that is not smaller is dropped, so a null pointer later means "send
        // the original".
        if (file.gzip && file.gzip->size() >= content->size()) file.gzip = nullptr;
        if (file.brotli && file.brotli->size() >= content->size()) file.brotli = nullptr;
      }
      file.identity = std::move(content);
      files_.emplace(std::move(name), std::move(file));
    }
  }
  // Changing, adding, removing or renaming a served file changes the version, and with it the
  // versioned URLs.
  std::uint64_t h = fnv1a("orvalis-static");
  for (const auto& [name, file] : files_) {
    h = fnv1a(name, h);
    h = fnv1a(file.etag, h);
  }
  version_ = hex16(h);
}

// False means the request was not answered and the response is untouched, so the caller can go on
// with it.
bool StaticFiles::answer(const httplib::Request& req, httplib::Response& res) const {
  if (req.method != "GET" && req.method != "HEAD") return false;
  std::string_view path = req.path;
  if (!path.starts_with(kRoot)) return false;
  std::string_view cache_control = kRevalidate;
  if (path.starts_with(kVersioned)) {
    std::string_view rest = path.substr(kVersioned.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    // "/static/v/<version>/css/a.css" looks up "css/a.css". An outdated version still gets the
    // current file, but with no-cache, so new content is not pinned for a year under an old URL.
    if (rest.substr(0, slash) == version_) cache_control = kImmutable;
    path = rest.substr(slash + 1);
  } else {
    path.remove_prefix(kRoot.size());
  }
  const auto it = files_.find(path);
  if (it == files_.end()) return false;
  const File& file = it->second;

  const std::string accept = req.get_header_value("Accept-Encoding");
  std::shared_ptr<const std::string> body = file.identity;
  std::string etag = file.etag;
  std::string_view encoding;
  // Brotli wins whenever the client accepts it, whatever the relative q values.
  if (file.brotli && accepts(accept, "br")) {
    body = file.brotli;
    encoding = "br";
    // Goes in before the closing quote: "<hash>" becomes "<hash>-br", giving each encoding its own
    // tag.
    etag.insert(etag.size() - 1, "-br");
  } else if (file.gzip && accepts(accept, "gzip")) {
    body = file.gzip;
    encoding = "gzip";
    etag.insert(etag.size() - 1, "-gz");
  }

  res.set_header("Cache-Control", std::string(cache_control));
  res.set_header("ETag", etag);
  // Sent even when the original is chosen, since a shared cache must know that another client
  // could get different bytes.
  if (file.gzip || file.brotli) res.set_header("Vary", "Accept-Encoding");
  // Compares with the unsuffixed tag, so a copy cached in any encoding counts as current. The
  // headers above are already set and go out with the 304.
  if (etag_matches(req.get_header_value("If-None-Match"), file.etag)) {
    res.status = 304;
    return true;
  }
  // The library cuts the answer to a requested range but keeps the status.
  res.status = req.ranges.empty() ? 200 : 206;
  if (!encoding.empty()) res.set_header("Content-Encoding", std::string(encoding));
  send_stored(res, std::move(body), file.content_type);
  return true;
}

void send_without_compression(httplib::Response& res) {
  // Leaves alone an empty answer and one that already streams with a known length.
  if (res.body.empty() || res.content_length_ > 0) return;
  std::string content_type = res.get_header_value("Content-Type");
  // set_content_provider sets Content-Type again.
  res.headers.erase("Content-Type");
  send_stored(res, std::make_shared<const std::string>(std::move(res.body)), content_type);
  // A moved-from string has unspecified content; clearing it leaves the provider as the only
  // source of the body.
  res.body.clear();
}

}  // namespace orvalis
