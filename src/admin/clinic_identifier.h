// Identifiers of new clinics, made from the clinic's name.
//
// Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace orvalis {

// The name part of an identifier: `nombre` trimmed and lower-cased (full
// Unicode lower case), every space (U+0020 only) turned into "_", then every
// character that is not a-z, 0-9 or "_" removed (accented letters, other
// white space and punctuation disappear; nothing is transliterated).
// "Clínica San José" -> "clnica_san_jos".
std::string clinica_id_base(std::string_view nombre);

// clinica_id_base(nombre) + "_" + 6 random lower-case hexadecimal digits
// (24 bits from the system's random source, as the first digits of a
// version-4 UUID). Throws std::runtime_error when the random source fails.
std::string generar_clinica_id(std::string_view nombre);

}  // namespace orvalis
