#include "pdf/winansi.h"

#include <gtest/gtest.h>

#include <string>

namespace orvalis::pdf {
namespace {

TEST(WinAnsiTest, MapsSpanishAndTypographicCharactersAndMarksTheRest) {
  const struct {
    std::string utf8;
    std::string winansi;
  } cases[] = {
      {"TA < 90/60 & \"x\"", "TA < 90/60 & \"x\""},
      {"áéíóú ÁÉÍÓÚ ñÑ üÜ ¿¡ º ª",
       "\xE1\xE9\xED\xF3\xFA \xC1\xC9\xCD\xD3\xDA \xF1\xD1 \xFC\xDC \xBF\xA1 "
       "\xBA \xAA"},
      {"€ “x” ‘y’ – — … •", "\x80 \x93x\x94 \x91y\x92 \x96 \x97 \x85 \x95"},
      {"Œ œ Š š Ž ž Ÿ ƒ ™", "\x8C \x9C \x8A \x9A \x8E \x9E \x9F \x83 \x99"},
      {"a\tb\nc", "a b\nc"},   // tab as space, line break kept
      {"x\x01y\x7F", "x?y?"},  // control characters
      {"日本 😀 Ω", "?? ? ?"},  // outside the fonts: one "?" per character
      {"\xFF\xC3", "??"},      // malformed and truncated UTF-8
      {"\xC0\xAF"
       "a",
       "?a"},                 // an overlong "/" is one bad character
      {"\xED\xA0\x80", "?"},  // a UTF-16 surrogate
      {"\xC3(", "?("},        // a lead byte without its continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(to_winansi(c.utf8), c.winansi);
  }
}

}  // namespace
}  // namespace orvalis::pdf
