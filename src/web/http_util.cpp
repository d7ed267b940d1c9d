/*
 * Converts between the raw text of requests and answers and its decoded form. The parsers cut the
 * input at its separators through views and copy only the resulting names and values. Form and
 * query pairs are decoded after the cut, so an escaped separator stays data; cookie pairs are not
 * decoded at all. Nothing here reports an error: malformed input is kept as it is or skipped.
 */
#include "web/http_util.h"

#include <string>

namespace orvalis {
namespace {

bool is_space(char c) {
  // A fixed set, since std::isspace follows the locale and is undefined for the negative values a
  // char over 0x7F can have.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value 0 to 15 of a hex digit in either case; -1 tells url_decode to leave the escape alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The result is a view into the caller's text and must not outlive it. Text of white space alone
// gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string url_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Both digits must exist: in "%4" i + 2 equals the size, so the percent sign is copied as it
    // is.
    if (c == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%4A" gives 4 * 16 + 10 = 74, the letter J. The output is not scanned again, so "%2541"
        // becomes "%41" and no further.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string url_encode(std::string_view s, bool keep_slash) {
  std::string out;
  append_url_encoded(out, s, keep_slash);
  return out;
}

void append_url_encoded(std::string& out, std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Written through a pointer into room for the longest result, then cut
  // to what was written: no capacity check per byte.
  const std::size_t start = out.size();
  // A byte grows to three at most. `s` must not point into `out`, because this resize may move the
  // buffer.
  out.resize(start + s.size() * 3);
  char* w = out.data() + start;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || (keep_slash && c == '/')) {
      *w++ = ch;
    } else {
      w[0] = '%';
      // The high half of the byte, then the low: 0xC3 is written as "%C3". The unsigned copy keeps
      // the index within 0 to 15.
      w[1] = kHex[c >> 4];
      w[2] = kHex[c & 0x0F];
      w += 3;
    }
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
}

ParamList parse_urlencoded(std::string_view body) {
  ParamList out;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    // Without another '&' the pair was the rest of the body, and the empty view ends the loop.
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (pair.empty()) continue;
    // The first '=' splits, so "a=b=c" is the name "a" with the value "b=c".
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(url_decode(pair, true), std::string{});
    } else {
      out.emplace_back(url_decode(pair.substr(0, eq), true), url_decode(pair.substr(eq + 1), true));
    }
  }
  return out;
}

std::string build_query(const ParamList& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    // An earlier pair has left at least its '=' in `out`, so the separator is right even after an
    // empty name and value.
    if (!out.empty()) out.push_back('&');
    out += url_encode(name);
    out.push_back('=');
    out += url_encode(value);
  }
  return out;
}

ParamList parse_cookie_header(std::string_view header) {
  ParamList out;
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view pair = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    const auto eq = pair.find('=');
    // Skips a pair without '=' and one with nothing before it.
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view value = trim(pair.substr(eq + 1));
    // The size check keeps a lone quote from counting as both ends; it stays as the value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    out.emplace_back(std::string(trim(pair.substr(0, eq))), std::string(value));
  }
  return out;
}

std::string build_set_cookie(std::string_view name, std::string_view value,
                             const CookieOptions& options) {
  std::string out;
  out.reserve(name.size() + value.size() + 96);
  out.append(name).append("=").append(value);
  // expire_now wins over max_age. A max_age of 0 is still written, as only negative values leave
  // it out.
  if (options.expire_now) {
    out += "; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0";
  } else if (options.max_age >= 0) {
    out += "; Max-Age=" + std::to_string(options.max_age);
  }
  if (!options.path.empty()) out += "; Path=" + options.path;
  if (options.secure) out += "; Secure";
  if (options.http_only) out += "; HttpOnly";
  if (!options.same_site.empty()) out += "; SameSite=" + options.same_site;
  return out;
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (const char c : s) {
    switch (c) {
      // Input is read once, so the '&' of an entity written here is not escaped again, but text
      // already escaped is: "&lt;" becomes "&amp;lt;".
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // Equal lengths also make it valid to index `b` by the positions of `a`.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace orvalis
