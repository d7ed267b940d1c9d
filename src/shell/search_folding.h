// The form of a text that patient search compares: what a Spanish speaker
// types finds what was written, whatever the case and the accents.
#pragma once

#include <string>
#include <string_view>

namespace orvalis {

// `s` with ASCII letters in lower case and the letters of Latin-1 (U+00C0 to
// U+00FF) in lower case without their marks: "Á"/"á" → "a", "Ñ" → "n",
// "Ü" → "u", "Ç" → "c"; "Æ" → "æ", "Þ" → "þ"; "ß", "×" and "÷" unchanged.
// Every character becomes exactly one character, so the wildcards of a LIKE
// pattern ("_" one character, "%" any run) mean the same after folding, and
// a text that matched a pattern under an ASCII case-insensitive LIKE still
// matches after both are folded. Any other byte (other scripts, invalid
// UTF-8) is kept as it is. The same function folds the stored texts and the
// search texts, so both database backends compare the same bytes.
std::string plegar_busqueda(std::string_view s);

}  // namespace orvalis
