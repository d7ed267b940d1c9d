#pragma once

#include <stdexcept>
#include <string>

namespace orvalis {

// crear_paciente, crear_consulta, crear_turno and actualizar_turno throw
// this, before anything is written, when a required key is absent from
// `datos`; what() is "Campo requerido faltante: <key>".
class CampoRequeridoError : public std::invalid_argument {
 public:
  explicit CampoRequeridoError(const std::string& campo)
      : std::invalid_argument("Campo requerido faltante: " + campo), campo_(campo) {}
  const std::string& campo() const { return campo_; }

 private:
  std::string campo_;
};

}  // namespace orvalis
