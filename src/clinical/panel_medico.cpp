/*
 * Reads a doctor's patient page and the day's appointments inside one get_connection call, passing
 * the same connection to both stores.
 */
#include "clinical/panel_medico.h"

#include <optional>

namespace orvalis {

PanelMedico leer_panel_medico(const PatientRecords& pacientes, const AppointmentRecords& turnos,
                              const DbTarget& target, const std::string& medico,
                              const std::string& hoy, std::int64_t por_pagina) {
  AppointmentRecords::FiltroTurnos filtro;
  filtro.fecha_desde = hoy;
  filtro.fecha_hasta = hoy;
  filtro.medico = medico;
  std::optional<std::int64_t> cuantos;
  // Left empty for 0 or less, which makes get_filas_pacientes read the whole list and take its
  // length from the rows instead of a COUNT.
  if (por_pagina > 0) cuantos = por_pagina;
  // Both stores read the same clinic database.
  return pacientes.db().get_connection(target, [&](CompatConnection& conn) {
    PanelMedico panel;
    panel.pacientes = pacientes.get_filas_pacientes(conn, medico, false, "activo", 0, cuantos);
    panel.turnos_hoy = turnos.get_turnos(conn, filtro);
    return panel;
  });
}

}  // namespace orvalis
