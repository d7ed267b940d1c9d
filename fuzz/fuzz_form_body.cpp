// Fuzzes the URL-encoded form and query reading: any body must parse, its
// fields must come back the same through build_query (the form a redirect
// or a link carries them in), URL coding must round-trip every byte, the
// trimmed readers must agree with the fields, and HTML escaping must leave
// no markup character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/form.h"
#include "web/http_util.h"

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvalis;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const ParamList fields = parse_urlencoded(text);
  if (parse_urlencoded(build_query(fields)) != fields) std::abort();

  for (const bool plus : {false, true}) {
    if (url_decode(url_encode(text), plus) != text) std::abort();
    if (url_decode(url_encode(text, true), plus) != text) std::abort();
  }
  // Decoding never grows the text.
  if (url_decode(text, true).size() > text.size()) std::abort();

  const FormData form(fields);
  for (const auto& [name, value] : fields) {
    if (!form.has(name)) std::abort();
    const std::string got = form.get(name);
    if (!got.empty() && (is_space(got.front()) || is_space(got.back()))) std::abort();
    const auto raw = form.get_raw(name);
    if (!raw || std::string(trim(*raw)) != got) std::abort();
    if (form.get_optional(name) != got) std::abort();
  }

  const std::string escaped = html_escape(text);
  if (escaped.find_first_of("<>\"'") != std::string::npos) std::abort();
  for (std::size_t i = escaped.find('&'); i != std::string::npos; i = escaped.find('&', i + 1)) {
    const auto semi = escaped.find(';', i);
    if (semi == std::string::npos || semi - i > 6) std::abort();
  }
  return 0;
}
