// What the doctor's dashboard shows of the clinic's data, read in one use
// of its database: the page's patients and the day's appointments come
// from one connection and one snapshot (opening a SQLite connection, with
// the reading of the schema it brings, is most of the cost of each use).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clinical/appointment_records.h"
#include "clinical/patient_records.h"

namespace orvalis {

struct PanelMedico {
  // get_filas_pacientes's first page (`por_pagina` rows; 0 or less: the
  // whole list) of `medico`'s active patients, with the list's length.
  PatientRecords::FilasPacientes pacientes;
  // get_turnos of `medico` on day `hoy`, by hora.
  std::vector<DbRecord> turnos_hoy;
};

// `pacientes` and `turnos` are stores over the same ClinicalDb (the App's
// are).
PanelMedico leer_panel_medico(const PatientRecords& pacientes, const AppointmentRecords& turnos,
                              const DbTarget& target, const std::string& medico,
                              const std::string& hoy, std::int64_t por_pagina);

}  // namespace orvalis
