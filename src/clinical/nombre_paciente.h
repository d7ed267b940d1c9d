// Whether a text can be a patient's name. The name is the key of the
// patient's pages (it travels in their addresses), so a name those
// addresses cannot carry would create a record nobody can open: "." and
// ".." (browsers fold them away as path steps), control characters (CR,
// LF, tab...), or more than 200 characters (long names make addresses
// that servers and proxies refuse).
//
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvalis {

inline constexpr std::size_t kNombrePacienteMaximo = 200;  // characters (code points)

// The Spanish message that refuses `nombre` (already trimmed, not empty),
// or nullopt when it can name a patient.
std::optional<std::string> validar_nombre_paciente(std::string_view nombre);

}  // namespace orvalis
