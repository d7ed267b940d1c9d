// Conditional answers for resources that clients poll: a strong ETag over
// the exact bytes sent, and 304 Not Modified for a poll that already has
// them, so an unchanged answer costs the client and the network nothing.
#pragma once

#include <string>
#include <string_view>

namespace orvalis {

class RequestContext;

// The strong entity tag of `body`: a quoted 128-bit prefix of its SHA-256
// in hex. Equal bytes give equal tags.
std::string strong_etag(std::string_view body);

// True when an If-None-Match header value lists `etag` or is "*". The
// comparison is the weak one that If-None-Match calls for: a "W/" prefix
// on a listed tag is ignored.
bool if_none_match_lists(std::string_view header, std::string_view etag);

// Answers `body` as `content_type` with its ETag and `Cache-Control:
// no-cache` (caches must ask every time); when the request's If-None-Match
// lists that tag, answers 304 with the same headers and no body. The body
// goes out as given: callers pass a content type that the HTTP library does
// not compress on the fly (it compresses exact "application/json" and
// text/* only), so the tag always names the bytes on the wire.
void answer_with_etag(RequestContext& ctx, std::string body, const std::string& content_type);

}  // namespace orvalis
