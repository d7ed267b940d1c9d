// Fuzzes the forwarded headers behind every redirect this program sends:
// a trusted proxy's X-Forwarded-Prefix, -Host, -Proto and -For from the
// fuzzer, then the sign-in redirect of a guarded page. The prefix taken is
// empty or a plain path, so every Location stays on this site ("/" then
// neither "/" nor "\"), holds no control character, and its `next` value
// gives back the requested address.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web_fixture.h"

namespace {

using namespace orvalis;

fuzzing::WebFixture& fixture() {
  static fuzzing::WebFixture* f = [] {
    auto* made = new fuzzing::WebFixture;
    const Handler none = [](RequestContext&) {};
    made->router.group("fuzz").get("/privado/<nombre>", "privado", login_required(none));
    return made;
  }();
  return *f;
}

// A header value as the library's reader would hand it over: one line.
std::string header_value(FuzzedDataProvider& in) {
  std::string s = in.ConsumeRandomLengthString(64);
  std::erase_if(s, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
  return s;
}

bool has_control(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  fuzzing::WebFixture& f = fixture();

  httplib::Request req;
  req.method = "GET";
  req.remote_addr = "127.0.0.1";  // a trusted proxy
  const int prefixes = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < prefixes; ++i) req.headers.emplace("X-Forwarded-Prefix", header_value(in));
  if (in.ConsumeBool()) req.headers.emplace("X-Forwarded-Host", header_value(in));
  if (in.ConsumeBool()) req.headers.emplace("X-Forwarded-Proto", header_value(in));
  if (in.ConsumeBool()) req.headers.emplace("X-Forwarded-For", header_value(in));
  req.headers.emplace("Host", "localhost:8080");
  const std::string nombre = in.ConsumeRandomLengthString(32);
  const std::string query = build_query({{"q", in.ConsumeRemainingBytesAsString()}});
  req.path = "/privado/" + url_encode(nombre.empty() ? "x" : nombre);
  req.target = req.path + "?" + query;

  const ClientView view = read_client_view(req, f.settings.trusted_proxies);
  const std::string& prefix = view.prefix;
  if (!prefix.empty()) {
    if (prefix.front() != '/' || prefix.back() == '/' || prefix.find("//") != std::string::npos ||
        prefix.find('\\') != std::string::npos || has_control(prefix) ||
        prefix.find(' ') != std::string::npos) {
      std::abort();
    }
  }
  if (view.scheme != "http" && view.scheme != "https") std::abort();

  httplib::Response res;
  f.server.handle(req, res, nullptr);
  if (res.status != 302) std::abort();
  const std::string location = res.get_header_value("Location");
  if (location.size() < 2 || location[0] != '/' || location[1] == '/' || location[1] == '\\') {
    std::abort();
  }
  if (has_control(location)) std::abort();
  const std::string expected_start = prefix + "/login?";
  if (!location.starts_with(expected_start)) std::abort();
  const ParamList params =
      parse_urlencoded(std::string_view(location).substr(expected_start.size()));
  if (params.size() != 1 || params[0].first != "next" ||
      params[0].second != prefix + req.path + "?" + query) {
    std::abort();
  }
  return 0;
}
