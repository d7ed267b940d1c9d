/*
 * Checks a name in three steps, reserved names, control bytes and then length, and returns the
 * message of the first that fails.
 */
#include "clinical/nombre_paciente.h"

#include <algorithm>

namespace orvalis {

std::optional<std::string> validar_nombre_paciente(std::string_view nombre) {
  if (nombre == "." || nombre == "..") {
    return "El nombre del paciente no puede ser \".\" ni \"..\"";
  }
  const bool control = std::any_of(nombre.begin(), nombre.end(), [](char c) {
    // Where char is signed, the bytes of "ñ" would be negative and count as below 0x20 without
    // this cast.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
  if (control) {
    return "El nombre del paciente no puede contener saltos de línea ni caracteres de control";
  }
  // UTF-8: every byte but the continuation bytes starts a character.
  const auto caracteres = std::count_if(nombre.begin(), nombre.end(), [](char c) {
    // "José" is five bytes, but its last, 0xA9, masks to 0x80 and is skipped, giving 4.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  if (static_cast<std::size_t>(caracteres) > kNombrePacienteMaximo) {
    return "El nombre del paciente no puede superar los 200 caracteres";
  }
  return std::nullopt;
}

}  // namespace orvalis
