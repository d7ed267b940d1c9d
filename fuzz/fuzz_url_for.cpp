// Fuzzes path parameters and url_for: addresses built from any values must
// route back to the same endpoint with the same values (the query string
// carrying the rest), and any raw path that matches a route must give
// values that build an address matching them again. `<int:...>` values
// are digits only; a `<name>` value never spans two segments.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/http_util.h"
#include "web/router.h"

namespace {

using namespace orvalis;

const Router& router() {
  static const Router* r = [] {
    auto* made = new Router;
    const Handler none = [](RequestContext&) {};
    RouteGroup& g = made->group("medico");
    g.get("/paciente/<nombre>", "ver_paciente", none);
    g.get("/consulta/<int:consulta_id>/editar", "editar_consulta", none);
    g.get("/estudio/<path:nombre>/ver", "ver_estudio", none);
    g.get("/mixto/<a>/<int:b>/<path:c>", "mixto", none);
    g.get("/lista/", "lista", none);
    RouteGroup& admin = made->group("admin", "/admin");
    admin.get("/rpis/<token>/info", "info_rpi", none);
    return made;
  }();
  return *r;
}

std::string path_of(const std::string& url) { return url.substr(0, url.find('?')); }
std::string query_of(const std::string& url) {
  const auto q = url.find('?');
  return q == std::string::npos ? std::string() : url.substr(q + 1);
}

// Builds `endpoint` from `params`, matches it back, and checks the values
// and the query string; the built address must be a plain path.
void round_trip(const std::string& endpoint, const UrlParams& params, const UrlParams& query) {
  UrlParams all = params;
  all.insert(all.end(), query.begin(), query.end());
  const std::string url = router().build_url(endpoint, all);
  if (url.empty() || url.front() != '/' || url.starts_with("//")) std::abort();
  const Router::Match m = router().match("GET", path_of(url));
  if (!m.route || m.route->endpoint() != endpoint) std::abort();
  if (m.params != params) std::abort();
  if (parse_urlencoded(query_of(url)) != query) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);

  // Any raw path: whatever matches builds back to itself.
  const std::string raw = in.ConsumeRandomLengthString(256);
  const Router::Match m = router().match(in.ConsumeBool() ? "GET" : "POST", raw);
  if (m.route) {
    for (const auto& [name, value] : m.params) {
      if (name == "consulta_id" || name == "b") {
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
          std::abort();
        }
      }
    }
    const std::string again = router().build_url(m.route->endpoint(), m.params);
    const Router::Match m2 = router().match("GET", again);
    if (m2.route != m.route || m2.params != m.params) std::abort();
  }

  // Values from the fuzzer (text values are never empty: an empty segment
  // names no address).
  auto text = [&] {
    std::string s = in.ConsumeRandomLengthString(64);
    return s.empty() ? std::string("x") : s;
  };
  const std::string digits = std::to_string(in.ConsumeIntegral<std::uint32_t>());
  UrlParams query;
  const int extra = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < extra; ++i) {
    query.emplace_back("q" + std::to_string(i), in.ConsumeRandomLengthString(32));
  }

  round_trip("medico.ver_paciente", {{"nombre", text()}}, query);
  round_trip("medico.editar_consulta", {{"consulta_id", digits}}, query);
  round_trip("medico.ver_estudio", {{"nombre", text()}}, query);
  round_trip("medico.mixto", {{"a", text()}, {"b", digits}, {"c", text()}}, query);
  round_trip("medico.lista", {}, query);
  round_trip("admin.info_rpi", {{"token", text()}}, query);
  return 0;
}
