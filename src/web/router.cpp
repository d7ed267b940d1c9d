/*
 * Maps request paths to routes, and endpoint names back to addresses. A RouteGroup puts its prefix
 * and name before each rule and hands the Route to Router::add; the Route constructor cuts the
 * rule into segments, which match reads a path against and build writes a path from. Router::match
 * tries routes in their stored order, and the first whose path and method both fit wins. A
 * malformed rule throws while routes are being registered, not while a request is served.
 */
#include "web/router.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace orvalis {
namespace {

// Splits "/a/b/" into {"a", "b"}; empty segments (doubled or trailing
// slashes) are dropped, so a trailing "/" never decides a match.
std::vector<std::string_view> split_path(std::string_view path) {
  // The parts are views into path, so the text behind it must outlive them. In "/a//b" the middle
  // piece is empty and skipped, which leaves "a" and "b".
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An `<int:...>` segment: decimal digits that fit a 64-bit id. A longer
// number names no record, so the rule does not match (404) rather than
// failing later in the handler.
bool is_int_segment(std::string_view s) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars alone would take "-5", which all_digits refuses; all_digits alone would take any
  // length, which ec refuses. 9223372036854775807 passes, one more does not.
  return all_digits(s) && ec == std::errc{} && end == s.data() + s.size();
}

// A `<path:...>` value: "/" stays a separator only between two other
// characters; a leading, trailing or doubled "/" is encoded, since empty
// segments are dropped when matching and the value must come back whole.
std::string encode_path_value(std::string_view value) {
  std::string out;
  std::size_t start = 0;
  // Runs one step past the end so that the piece after the last "/" is written too. "a/b" stays as
  // it is; "a//b/" becomes "a%2F%2Fb%2F", a single segment that decodes back to the same value.
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] != '/') continue;
    out += url_encode(value.substr(start, i - start));
    if (i < value.size()) {
      const bool between =
          i > 0 && value[i - 1] != '/' && i + 1 < value.size() && value[i + 1] != '/';
      out += between ? "/" : "%2F";
    }
    start = i + 1;
  }
  return out;
}

const std::string* find_param(const UrlParams& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    if (key == name) return &value;
  }
  return nullptr;
}

}  // namespace

Route::Route(std::string endpoint, std::string rule, std::vector<std::string> methods,
             Handler handler)
    : endpoint_(std::move(endpoint)),
      rule_(std::move(rule)),
      methods_(std::move(methods)),
      handler_(std::move(handler)) {
  if (rule_.empty() || rule_.front() != '/') {
    throw std::invalid_argument("regla sin '/' inicial: " + rule_);
  }
  const auto parts = split_path(rule_);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.front() != '<') {
      if (part.find_first_of("<>") != std::string_view::npos) {
        throw std::invalid_argument("marcador dentro de un segmento: " + rule_);
      }
      segments_.push_back({Kind::kLiteral, std::string(part)});
      continue;
    }
    // The size test refuses "<>"; "<int:>" passes here and fails at the empty name below.
    if (part.back() != '>' || part.size() < 3) {
      throw std::invalid_argument("marcador mal formado: " + rule_);
    }
    std::string_view inner = part.substr(1, part.size() - 2);
    Kind kind = Kind::kText;
    if (const auto colon = inner.find(':'); colon != std::string_view::npos) {
      const std::string_view converter = inner.substr(0, colon);
      inner = inner.substr(colon + 1);
      if (converter == "int") {
        kind = Kind::kInt;
      } else if (converter == "path") {
        kind = Kind::kPath;
        // Only fixed text may follow: it is matched from the end of the path.
        for (std::size_t j = i + 1; j < parts.size(); ++j) {
          if (parts[j].front() == '<') {
            throw std::invalid_argument("tras <path:...> solo puede haber texto fijo: " + rule_);
          }
        }
      } else if (converter != "string") {
        throw std::invalid_argument("conversor desconocido: " + rule_);
      }
    }
    if (inner.empty()) throw std::invalid_argument("marcador sin nombre: " + rule_);
    segments_.push_back({kind, std::string(inner)});
  }
}

// Returns the route so that calls can be chained. A second limit for the same method has no
// effect, since limit_for returns the first one it finds.
Route& Route::limit(std::string_view method, std::string_view limit_text) {
  limits_.emplace_back(std::string(method), RateLimit::parse(limit_text));
  return *this;
}

bool Route::allows(std::string_view method) const {
  for (const auto& m : methods_) {
    if (m == method || (method == "HEAD" && m == "GET")) return true;
  }
  return false;
}

const RateLimit* Route::limit_for(std::string_view method) const {
  for (const auto& [m, limit] : limits_) {
    if (m == method) return &limit;
  }
  return nullptr;
}

// After false, params may hold values from a partial match, so read it only after true. Each call
// clears it first.
bool Route::match(const std::vector<std::string_view>& parts, PathParams& params) const {
  params.clear();
  std::size_t i = 0;
  for (const Segment& seg : segments_) {
    if (seg.kind == Kind::kPath) {
      // The fixed segments after the placeholder are matched from the end;
      // the placeholder takes at least one segment before them.
      const std::size_t suffix = segments_.size() - (&seg - segments_.data()) - 1;
      // The 1 is the segment the placeholder must take. For "/docs/<path:p>/edit" and
      // "/docs/a/b/edit", i and suffix are 1 and the 4 parts meet the minimum of 3; end becomes 3,
      // parts[3] matches "edit" and p gets "a/b".
      if (parts.size() < i + 1 + suffix) return false;
      const std::size_t end = parts.size() - suffix;
      for (std::size_t k = 0; k < suffix; ++k) {
        if (parts[end + k] != segments_[segments_.size() - suffix + k].text) return false;
      }
      // The placeholder's segments joined back; each decoded on its own so
      // an encoded "%2F" stays inside its segment's text.
      std::string value;
      for (std::size_t j = i; j < end; ++j) {
        if (j > i) value.push_back('/');
        value += url_decode(parts[j], false);
      }
      params.emplace_back(seg.text, std::move(value));
      return true;
    }
    if (i >= parts.size()) return false;
    const std::string_view part = parts[i++];
    switch (seg.kind) {
      case Kind::kLiteral:
        // The part is compared undecoded, so a percent-encoded spelling of the same text does not
        // match.
        if (part != seg.text) return false;
        break;
      case Kind::kInt:
        if (!is_int_segment(part)) return false;
        params.emplace_back(seg.text, std::string(part));
        break;
      default:
        params.emplace_back(seg.text, url_decode(part, false));
        break;
    }
  }
  // Parts left over mean the path is longer than the rule. The rule "/" has no segments and so
  // matches just a path without parts.
  return i == parts.size();
}

// Appends to rest the params that no placeholder uses, and build_url makes the query string of
// them. For "/p/<int:id>" with id=5 and q=x, the path is "/p/5" and rest holds q=x.
std::string Route::build(const UrlParams& params, UrlParams& rest) const {
  std::string path;
  for (const Segment& seg : segments_) {
    path.push_back('/');
    if (seg.kind == Kind::kLiteral) {
      path += seg.text;
      continue;
    }
    const std::string* value = find_param(params, seg.text);
    if (!value) {
      throw std::invalid_argument("url_for(" + endpoint_ + "): falta '" + seg.text + "'");
    }
    if (seg.kind == Kind::kInt && !all_digits(*value)) {
      throw std::invalid_argument("url_for(" + endpoint_ + "): '" + seg.text + "' no es entero");
    }
    path += seg.kind == Kind::kPath ? encode_path_value(*value) : url_encode(*value);
  }
  // split_path drops a trailing slash, so it is put back here from the rule. The rule "/" has no
  // segments and leaves path empty, which becomes "/" as well.
  if (path.empty() || (rule_.size() > 1 && rule_.back() == '/')) path.push_back('/');
  for (const auto& param : params) {
    const bool used = std::any_of(segments_.begin(), segments_.end(), [&](const Segment& s) {
      return s.kind != Kind::kLiteral && s.text == param.first;
    });
    if (!used) rest.push_back(param);
  }
  return path;
}

RouteGroup::RouteGroup(Router& router, std::string name, std::string url_prefix)
    : router_(router), name_(std::move(name)), url_prefix_(std::move(url_prefix)) {}

Route& RouteGroup::route(std::initializer_list<std::string_view> methods, std::string_view rule,
                         std::string_view name, Handler handler) {
  std::vector<std::string> m(methods.begin(), methods.end());
  std::string full = url_prefix_ + std::string(rule);
  // Prefix and rule may both be empty, but Route refuses a rule without a leading "/".
  if (full.empty()) full = "/";
  return router_.add(
      Route(name_ + "." + std::string(name), std::move(full), std::move(m), std::move(handler)));
}

Route& RouteGroup::get(std::string_view rule, std::string_view name, Handler handler) {
  return route({"GET"}, rule, name, std::move(handler));
}

Route& RouteGroup::post(std::string_view rule, std::string_view name, Handler handler) {
  return route({"POST"}, rule, name, std::move(handler));
}

RouteGroup& Router::group(std::string name, std::string url_prefix) {
  // The prefix goes directly before rules that start with "/", so one ending in "/" would give
  // "//". A group at the root uses "", not "/".
  if (!url_prefix.empty() && (url_prefix.front() != '/' || url_prefix.back() == '/')) {
    throw std::invalid_argument("prefijo de grupo inválido: " + url_prefix);
  }
  groups_.push_back(RouteGroup(*this, std::move(name), std::move(url_prefix)));
  return groups_.back();
}

Route& Router::add(Route route) {
  if (find_endpoint(route.endpoint())) {
    throw std::invalid_argument("endpoint repetido: " + route.endpoint());
  }
  routes_.push_back(std::move(route));
  // The map keeps the address of the stored route and callers get a reference to it, so routes_
  // must be a container that does not move its elements as it grows. The key comes from
  // routes_.back() because route has been moved from.
  by_endpoint_.emplace(routes_.back().endpoint(), &routes_.back());
  return routes_.back();
}

Router::Match Router::match(std::string_view method, std::string_view raw_path) const {
  Match m;
  const auto parts = split_path(raw_path);
  PathParams params;
  for (const Route& route : routes_) {
    if (!route.match(parts, params)) continue;
    if (route.allows(method)) {
      m.route = &route;
      m.params = std::move(params);
      return m;
    }
    // Goes on searching, since a later rule for the same path may accept the method. When no route
    // is found, this flag tells a wrong method from an unknown path.
    m.path_matched = true;
  }
  return m;
}

const Route* Router::find_endpoint(std::string_view endpoint) const {
  const auto it = by_endpoint_.find(std::string(endpoint));
  return it == by_endpoint_.end() ? nullptr : it->second;
}

bool Router::has_endpoint(std::string_view endpoint) const {
  return find_endpoint(endpoint) != nullptr;
}

std::string Router::build_url(std::string_view endpoint, const UrlParams& params) const {
  const Route* route = find_endpoint(endpoint);
  if (!route) throw std::invalid_argument("url_for: endpoint desconocido " + std::string(endpoint));
  UrlParams rest;
  std::string path = route->build(params, rest);
  if (!rest.empty()) path += "?" + build_query(rest);
  return path;
}

std::string UrlPattern::fill(std::string_view value) const {
  std::string out;
  // Percent-encoding turns one byte into up to three characters, so this leaves room for the
  // longest result.
  out.reserve(before_.size() + value.size() * 3 + after_.size());
  append_filled(out, value);
  return out;
}

void UrlPattern::append_filled(std::string& out, std::string_view value) const {
  out += before_;
  if (path_value_) {
    out += encode_path_value(value);
  } else {
    append_url_encoded(out, value);
  }
  out += after_;
}

UrlPattern Router::url_pattern(std::string_view endpoint, std::string_view name) const {
  const Route* route = find_endpoint(endpoint);
  if (!route) throw std::invalid_argument("url_for: endpoint desconocido " + std::string(endpoint));
  UrlPattern out;
  for (const Route::Segment& seg : route->segments_) {
    if (seg.kind == Route::Kind::kLiteral || seg.text != name) continue;
    // An int placeholder is refused because fill only encodes and would not notice a value that is
    // no number.
    if (seg.kind == Route::Kind::kInt) {
      throw std::invalid_argument("url_pattern(" + std::string(endpoint) + "): '" +
                                  std::string(name) + "' es entero");
    }
    out.path_value_ = seg.kind == Route::Kind::kPath;
  }
  // The address with a value that encodes as itself and appears nowhere
  // else in it marks where each value goes.
  std::string marker = "0";
  // A name that is no placeholder ends up in the query string, so a pattern can also vary a query
  // field. Any other placeholder in the rule makes build throw, as only this one value is given.
  std::string address = build_url(endpoint, {{std::string(name), marker}});
  // find and rfind agree only when the marker occurs once. For "/v10/<x>/edit", "0" gives
  // "/v10/0/edit" with two matches; "00" gives "/v10/00/edit" with one, at 5, so before_ is
  // "/v10/" and after_ is "/edit".
  while (address.find(marker) != address.rfind(marker)) {
    marker += "0";
    address = build_url(endpoint, {{std::string(name), marker}});
  }
  const auto at = address.find(marker);
  out.before_ = address.substr(0, at);
  out.after_ = address.substr(at + marker.size());
  return out;
}

}  // namespace orvalis
