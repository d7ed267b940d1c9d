#include "shell/search_folding.h"

namespace orvalis {
namespace {

// Base letters of U+00C0..U+00FF; '*' keeps the character (or, for the
// capitals Æ and Þ, gives the small letter).
constexpr std::string_view kLatin1 =
    "aaaaaa*ceeeeiiiidnooooo*ouuuuy**"
    "aaaaaa*ceeeeiiiidnooooo*ouuuuy*y";
static_assert(kLatin1.size() == 64);

void append_utf8_2(std::string& out, unsigned cp) {
  out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

}  // namespace

std::string plegar_busqueda(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      continue;
    }
    // U+00C0..U+00FF is C3 80..C3 BF.
    if (c == 0xC3 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0xBF) {
        const unsigned cp = 0xC0 + (next - 0x80);
        const char base = kLatin1[cp - 0xC0];
        if (base != '*') {
          out.push_back(base);
        } else {
          append_utf8_2(out, cp == 0xC6 || cp == 0xDE ? cp + 0x20 : cp);
        }
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace orvalis
