// The static folder, served from memory.
//
// Every file under the static folders is read once, at construction, with
// its gzip and brotli forms made then too (for the types that compress), so
// answering a request is a map look-up and a copy of stored bytes: no disk
// access, no compression work and no path handling that could leave the
// folders. Two URL forms reach a file:
//
//   /static/<file>               Cache-Control: no-cache (revalidated by ETag)
//   /static/v/<version>/<file>   the current version: public, one year, immutable;
//                                an older one (a page drawn before a restart
//                                with other files): no-cache, current content
//
// `version()` is a hash of every file's name and content, so the versioned
// URLs that the templates get (`url_prefix()`, the pages' `{{static}}`)
// change whenever any file does. A request whose If-None-Match holds the
// file's ETag answers 304. The encoding follows Accept-Encoding (br, then
// gzip, then none) and the answer says `Vary: Accept-Encoding`.
//
// Thread safety: immutable after construction; answer() may be called from
// any number of threads at once.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

namespace orvalis {

class StaticFiles {
 public:
  // Reads every regular file under `dirs`; for a name present in several
  // folders the first folder wins. A folder that does not exist is skipped.
  // Throws std::runtime_error when a file cannot be read.
  explicit StaticFiles(const std::vector<std::filesystem::path>& dirs);

  // 16 hex digits that change whenever any file's name or content does.
  const std::string& version() const { return version_; }
  // "/static/v/<version>": prepend the request's prefix, append "/<file>".
  std::string url_prefix() const { return "/static/v/" + version_; }

  // Answers a GET or HEAD for one of the files (200, or 304 for a matching
  // If-None-Match) and returns true. Returns false, touching nothing, for
  // any other method or path: the caller goes on with its routes (and its
  // 404 page).
  bool answer(const httplib::Request& req, httplib::Response& res) const;

  // Number of files held (for the start-up log and tests).
  std::size_t size() const { return files_.size(); }

 private:
  struct File {
    std::string content_type;
    std::string etag;  // of the identity form; the encoded forms add a suffix
    std::shared_ptr<const std::string> identity, gzip, brotli;
  };

  std::map<std::string, File, std::less<>> files_;  // by path below the folder, "css/x.css"
  std::string version_;
};

// Sends the body already in `res` as it is: the library compresses any
// compressible answer on every request when the client accepts it (brotli
// at its slowest level), which costs far more than sending the bytes over
// the loopback or a local network. Call after the handler, before the
// library writes the answer. A response without a body is left alone.
void send_without_compression(httplib::Response& res);

}  // namespace orvalis
