// Fuzzes request bodies through the whole web layer: cpp-httplib's reader
// and our body handling in WebServer::handle, for multipart and URL-encoded
// forms. The first byte picks the content type; the rest is the body.
// Whatever arrives, the answer is 200, 400 or 413 (never a 500: no body can
// make the layer throw), and a 200 shows only fields and files whose bytes
// were in the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "web_fixture.h"

namespace {

using namespace orvalis;
using nlohmann::json;

constexpr std::string_view kBoundary = "----frontera7MA4YWxkTrZu0gW";

fuzzing::WebFixture& fixture() {
  static fuzzing::WebFixture* f = [] {
    auto* made = new fuzzing::WebFixture;
    made->router.group("fuzz").post("/eco", "eco", [](RequestContext& ctx) {
      json fields = json::array();
      for (const auto& [name, value] : ctx.form().items()) fields.push_back({name, value});
      json files = json::array();
      for (const auto& f : ctx.files()) {
        files.push_back({f.field, f.filename, f.content_type, f.content});
      }
      ctx.json({{"fields", fields}, {"files", files}});
    });
    return made;
  }();
  return *f;
}

bool inside(std::string_view body, const std::string& part) {
  return part.empty() || body.find(part) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool multipart = (data[0] & 1) == 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string request = "POST /eco HTTP/1.1\r\nHost: localhost\r\nContent-Type: ";
  if (multipart) {
    request += "multipart/form-data; boundary=" + std::string(kBoundary);
  } else {
    request += "application/x-www-form-urlencoded";
  }
  request += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;

  const std::string answer = fixture().http.serve(request);
  const int status = fuzzing::status_of(answer);
  if (status != 200 && status != 400 && status != 413) std::abort();
  if (status != 200) return 0;

  // The echo is JSON with invalid UTF-8 replaced, so only valid parts are compared.
  const json echo = json::parse(fuzzing::body_of(answer), nullptr, false);
  if (echo.is_discarded()) std::abort();
  if (!multipart) {
    const ParamList expected = parse_urlencoded(body);
    if (echo["fields"].size() != expected.size() || !echo["files"].empty()) std::abort();
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const json pair = {expected[i].first, expected[i].second};
      if (pair.dump(-1, ' ', false, json::error_handler_t::replace) !=
          echo["fields"][i].dump(-1, ' ', false, json::error_handler_t::replace)) {
        std::abort();
      }
    }
    return 0;
  }
  const auto check = [&](const json& value) {
    if (!value.is_string()) std::abort();
    const std::string s = value.get<std::string>();
    if (s.find("\xEF\xBF\xBD") == std::string::npos && !inside(body, s)) std::abort();
  };
  for (const auto& f : echo["fields"]) {
    check(f[0]);
    check(f[1]);
  }
  for (const auto& f : echo["files"]) {
    check(f[0]);
    check(f[1]);
    check(f[3]);
  }
  return 0;
}
