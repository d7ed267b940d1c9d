// Small HTTP text helpers: URL coding, query strings, cookies, HTML escaping.
// Pure functions over their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvalis {

// Ordered name/value pairs, as a query string or a form carries them.
using ParamList = std::vector<std::pair<std::string, std::string>>;

// Removes surrounding ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim(std::string_view s);

// Decodes %XX escapes (malformed escapes stay as they are); with
// `plus_as_space` a '+' becomes a space, as in form bodies and query strings.
std::string url_decode(std::string_view s, bool plus_as_space);

// Percent-encodes every byte except ASCII letters, digits and "-._~"
// (RFC 3986 unreserved). `keep_slash` also leaves '/' as it is.
std::string url_encode(std::string_view s, bool keep_slash = false);
// The same, appended to `out` (no string of its own: long lists build two
// addresses per row).
void append_url_encoded(std::string& out, std::string_view s, bool keep_slash = false);

// Parses "a=1&b=2" (application/x-www-form-urlencoded or a query string):
// names and values decoded, a pair without '=' gets an empty value, empty
// pairs skipped.
ParamList parse_urlencoded(std::string_view body);

// The inverse: "a=1&b=2" with names and values encoded.
std::string build_query(const ParamList& params);

// Parses a Cookie header ("a=1; b=2"): names and values as sent (values
// lose surrounding double quotes). Malformed pairs are skipped.
ParamList parse_cookie_header(std::string_view header);

struct CookieOptions {
  std::string path = "/";
  std::int64_t max_age = -1;  // seconds; -1 leaves it out (a browser-session cookie)
  bool expire_now = false;    // Expires at time 0 and Max-Age=0: the client drops it
  bool http_only = true;
  bool secure = false;
  std::string same_site = "Lax";  // empty leaves it out
};

// One Set-Cookie header value. `value` must already be cookie-safe (the
// callers hand tokens of URL-safe Base64).
std::string build_set_cookie(std::string_view name, std::string_view value,
                             const CookieOptions& options);

// Escapes & < > " ' for HTML text and attribute values.
std::string html_escape(std::string_view s);

// True when `a` and `b` are equal ignoring ASCII case.
bool iequals(std::string_view a, std::string_view b);

}  // namespace orvalis
