/*
 * Hashes the finished body into a quoted tag, then looks for that tag in the request before
 * choosing between a full answer and a 304. The body is built and hashed in both cases, so a match
 * saves the transfer but not the work of producing it.
 */
#include "web/etag.h"

#include "shell/fernet.h"
#include "web/request_context.h"

namespace orvalis {

std::string strong_etag(std::string_view body) {
  // 128 bits: a validator, not a secret; short enough for every poll.
  return "\"" + sha256_hex(body).substr(0, 32) + "\"";
}

bool if_none_match_lists(std::string_view header, std::string_view etag) {
  std::size_t i = 0;
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t' || header[i] == ',')) ++i;
    if (i >= header.size()) break;
    if (header[i] == '*') return true;
    if (header.substr(i, 2) == "W/") i += 2;
    if (i >= header.size() || header[i] != '"') return false;  // malformed: no match
    const std::size_t end = header.find('"', i + 1);
    if (end == std::string_view::npos) return false;
    if (header.substr(i, end + 1 - i) == etag) return true;
    // Past the closing quote. In `"a", W/"b"` this leaves i at 3; the separators then take it to 5
    // and the prefix to the quote at 7.
    i = end + 1;
  }
  return false;
}

void answer_with_etag(RequestContext& ctx, std::string body, const std::string& content_type) {
  const std::string etag = strong_etag(body);
  ctx.set_header("ETag", etag);
  ctx.set_header("Cache-Control", "no-cache");
  if (if_none_match_lists(ctx.header("If-None-Match"), etag)) {
    ctx.response().status = 304;
    return;
  }
  ctx.text(std::move(body), content_type, 200);
}

}  // namespace orvalis
