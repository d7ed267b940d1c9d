// Fuzzes the cookies a request carries: the Cookie header's parser, the
// session cookie's opening and the remember cookie's opening, with the
// fuzzer's bytes as the header, as the plain text of a genuine session
// token and as the plain text of a genuine remember token (made under the
// fixture's own key, so the readers behind the token check are reached).
// Properties: parsed names are non-empty and trimmed and no name or value
// holds ";"; a session opens to exactly the JSON object it was sealed with
// and anything else opens empty; a remember token gives back the user it
// names; no cookie makes a request fail with a 500, and no forged header
// reaches a signed-in page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/fernet.h"
#include "web/session_keys.h"
#include "web_fixture.h"

namespace {

using namespace orvalis;
using nlohmann::json;

fuzzing::WebFixture& fixture() {
  static fuzzing::WebFixture* f = [] {
    auto* made = new fuzzing::WebFixture;
    made->router.group("fuzz").get("/privado", "privado", login_required([](RequestContext& ctx) {
                                     ctx.text(ctx.current_user()->username, "text/plain");
                                   }));
    return made;
  }();
  return *f;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The status of GET /privado with `cookie` as the Cookie header.
int visit(const std::string& cookie) {
  std::string request =
      "GET /privado HTTP/1.1\r\nHost: localhost\r\nCookie: " + cookie + "\r\n\r\n";
  const std::string answer = fixture().http.serve(request);
  return fuzzing::status_of(answer);
}

bool header_safe(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzzing::WebFixture& f = fixture();

  // The header parser.
  for (const auto& [name, value] : parse_cookie_header(text)) {
    if (name.empty() || is_space(name.front()) || is_space(name.back())) std::abort();
    if (name.find(';') != std::string::npos || value.find(';') != std::string::npos) std::abort();
  }

  // The bytes as a header: nobody is signed in by a cookie not made by us.
  if (header_safe(text)) {
    const int status = visit(std::string(text));
    if (status != 302 && status != 400) std::abort();
  }

  // The bytes as a session token's plain text.
  static const Fernet session_key{derive_fernet_key(fuzzing::kSecret, "session cookie")};
  const std::string session_token = session_key.encrypt(text);
  const Session opened = f.sessions.decode(session_token);
  const json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    if (opened.data() != parsed) std::abort();
    // And sealed again by the codec, it opens to the same object.
    if (f.sessions.decode(f.sessions.encode(opened)).data() != parsed) std::abort();
  } else if (!opened.empty()) {
    std::abort();
  }
  const int with_session = visit("session=" + session_token);
  if (with_session != 200 && with_session != 302) std::abort();

  // The bytes as a remember token's plain text: the user it names is the
  // text before its last line break.
  static const Fernet remember_key{derive_fernet_key(fuzzing::kSecret, "remember cookie")};
  const std::string remember_token = remember_key.encrypt(text);
  httplib::Request req;
  req.method = "GET";
  req.target = "/privado";
  req.path = "/privado";
  req.headers.emplace("Cookie", f.settings.remember_cookie_name + "=" + remember_token);
  httplib::Response res;
  RequestContext ctx(f.services, req, res, ClientView{}, {}, nullptr);
  // The remember cookie names the user but never signs anyone in alone.
  if (f.login.load_current_user(ctx)) std::abort();
  const auto id = ctx.session().get_string(session_keys::kUserId);
  const auto nl = text.rfind('\n');
  const std::string_view named = nl == std::string_view::npos ? text : text.substr(0, nl);
  if (!id) std::abort();
  if (json(std::string(named)).dump(-1, ' ', false, json::error_handler_t::replace) !=
      json(*id).dump(-1, ' ', false, json::error_handler_t::replace)) {
    std::abort();
  }
  const int with_remember = visit(f.settings.remember_cookie_name + "=" + remember_token);
  if (with_remember != 302) std::abort();
  return 0;
}
