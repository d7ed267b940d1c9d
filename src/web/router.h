// Routes: named endpoints in route groups, matched against request paths,
// and `url_for` to build their addresses back.
//
// A rule is a path whose segments are literal text or a placeholder that
// takes a whole segment: `<name>` (any text but "/"), `<int:name>` (decimal
// digits) or `<path:name>` (one or more segments, "/" included, up to the
// fixed segments that may follow it; nothing but fixed text may follow).
// Placeholder values are URL-decoded; url_for encodes a `<path:...>` value's
// leading, trailing or doubled "/" so that every value comes back whole. A trailing "/" is optional
// on both sides. Routes are tried in registration order; the first match wins.
//
// Routes are registered during start-up, before the server runs; after that
// a Router is only read and is safe to share between threads.
#pragma once

#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "web/http_util.h"
#include "web/rate_limiter.h"

namespace orvalis {

class RequestContext;

// A route handler: reads the request from the context and answers through it.
using Handler = std::function<void(RequestContext&)>;

// Values for placeholders (and, beyond them, the query string) of url_for.
using UrlParams = ParamList;

// Path placeholder values of one matched request, decoded.
using PathParams = ParamList;

class Route {
 public:
  // Declares a rate limit ("10 per minute") on this route for `method`
  // only; requests beyond it are refused with 429 before the handler runs.
  // Throws std::invalid_argument for a malformed limit.
  Route& limit(std::string_view method, std::string_view limit_text);

  const std::string& endpoint() const { return endpoint_; }
  const std::string& rule() const { return rule_; }
  const std::vector<std::string>& methods() const { return methods_; }
  bool allows(std::string_view method) const;
  // The limit declared for `method`, or nullptr.
  const RateLimit* limit_for(std::string_view method) const;
  const Handler& handler() const { return handler_; }

 private:
  friend class Router;
  friend class RouteGroup;
  enum class Kind { kLiteral, kText, kInt, kPath };
  struct Segment {
    Kind kind;
    std::string text;  // literal text, or the placeholder's name
  };

  Route(std::string endpoint, std::string rule, std::vector<std::string> methods, Handler handler);
  bool match(const std::vector<std::string_view>& parts, PathParams& params) const;
  std::string build(const UrlParams& params, UrlParams& rest) const;

  std::string endpoint_;
  std::string rule_;
  std::vector<std::string> methods_;
  Handler handler_;
  std::vector<Segment> segments_;
  std::vector<std::pair<std::string, RateLimit>> limits_;
};

class Router;

// The addresses of one endpoint that differ only in one value: fill(v) is
// what build_url(endpoint, {{name, v}}) gives, from the fixed text around
// the value, for lists that link every row to the same endpoint.
class UrlPattern {
 public:
  std::string fill(std::string_view value) const;
  // The same address appended to `out`.
  void append_filled(std::string& out, std::string_view value) const;
  // Puts `text` before the address (a proxy prefix).
  void prepend(std::string_view text) { before_.insert(0, text); }

 private:
  friend class Router;
  std::string before_;
  std::string after_;
  bool path_value_ = false;  // a `<path:...>` value, which keeps its "/"
};

// A named set of routes under a common URL prefix ("" or "/admin").
class RouteGroup {
 public:
  // Registers `rule` (relative to the group's prefix) under the endpoint
  // "<group>.<name>" for `methods` (GET also answers HEAD). Throws
  // std::invalid_argument for a malformed rule or a repeated endpoint.
  Route& route(std::initializer_list<std::string_view> methods, std::string_view rule,
               std::string_view name, Handler handler);
  Route& get(std::string_view rule, std::string_view name, Handler handler);
  Route& post(std::string_view rule, std::string_view name, Handler handler);

  const std::string& name() const { return name_; }
  const std::string& url_prefix() const { return url_prefix_; }

 private:
  friend class Router;
  RouteGroup(Router& router, std::string name, std::string url_prefix);

  Router& router_;
  std::string name_;
  std::string url_prefix_;
};

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A new route group; `url_prefix` is "" or starts with "/" and has no
  // trailing "/". The reference stays valid for the Router's lifetime.
  RouteGroup& group(std::string name, std::string url_prefix = "");

  struct Match {
    const Route* route = nullptr;  // nullptr: nothing matched (404 or 405)
    bool path_matched = false;     // some route has the path, not the method (405)
    PathParams params;
  };
  // Matches `method` and the raw (still percent-encoded) path.
  Match match(std::string_view method, std::string_view raw_path) const;

  bool has_endpoint(std::string_view endpoint) const;
  const Route* find_endpoint(std::string_view endpoint) const;

  // The path of `endpoint` (without any proxy prefix): placeholders filled
  // from `params` (encoded), the remaining params as the query string.
  // Throws std::invalid_argument for an unknown endpoint, a missing
  // placeholder value, or a non-numeric value for an `<int:...>`.
  std::string build_url(std::string_view endpoint, const UrlParams& params = {}) const;

  // The addresses of `endpoint` for every value of `name` (a `<name>` or
  // `<path:name>` placeholder, or else a query value). Throws
  // std::invalid_argument for an unknown endpoint or an `<int:...>` one.
  UrlPattern url_pattern(std::string_view endpoint, std::string_view name) const;

  const std::deque<Route>& routes() const { return routes_; }

 private:
  friend class RouteGroup;
  Route& add(Route route);

  std::deque<RouteGroup> groups_;
  std::deque<Route> routes_;  // a deque: Route addresses stay valid as it grows
  std::unordered_map<std::string, const Route*> by_endpoint_;
};

}  // namespace orvalis
