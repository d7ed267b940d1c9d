#include "admin/clinic_identifier.h"

#include "shell/fernet.h"
#include "shell/text_util.h"

namespace orvalis {
namespace {

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray
// continuation or invalid byte, which is then dropped like any non-ASCII).
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

}  // namespace

std::string clinica_id_base(std::string_view nombre) {
  const std::string s = strip(nombre);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      char a = static_cast<char>(c);
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (a == ' ') a = '_';
      if ((a >= 'a' && a <= 'z') || (a >= '0' && a <= '9') || a == '_') out.push_back(a);
      ++i;
      continue;
    }
    const std::size_t n = std::min(utf8_length(c), s.size() - i);
    const std::string_view seq(s.data() + i, n);
    // The only characters outside ASCII whose Unicode lower case holds an
    // ASCII letter: KELVIN SIGN (to "k") and LATIN CAPITAL LETTER I WITH DOT
    // ABOVE (to "i" and a combining dot, which is then removed).
    if (seq == "\xE2\x84\xAA") out.push_back('k');
    if (seq == "\xC4\xB0") out.push_back('i');
    i += n;
  }
  return out;
}

std::string generar_clinica_id(std::string_view nombre) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string bytes = random_bytes(3);
  std::string id = clinica_id_base(nombre) + "_";
  for (const char b : bytes) {
    const auto u = static_cast<unsigned char>(b);
    id.push_back(kHex[u >> 4]);
    id.push_back(kHex[u & 0x0F]);
  }
  return id;
}

}  // namespace orvalis
