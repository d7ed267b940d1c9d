// UTF-8 text in the WinAnsi encoding (Windows code page 1252) of the
// standard PDF fonts. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace orvalis::pdf {

// Each character of `utf8` as its WinAnsi byte: ASCII as itself, U+00A0 to
// U+00FF as the same byte, and the 27 characters CP1252 places at 0x80 to
// 0x9F (€ ‚ ƒ „ … † ‡ ˆ ‰ Š ‹ Œ Ž ‘ ’ “ ” • – — ˜ ™ š › œ ž Ÿ) at their
// bytes. A tab becomes a space; any other character, a control character
// and every byte of malformed UTF-8 become "?". Line breaks ("\n") stay.
std::string to_winansi(std::string_view utf8);

}  // namespace orvalis::pdf
