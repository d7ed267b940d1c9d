// Appointment records of `turnos`, and the atomic "book if free" and "move
// if free" of the appointment desk.
//
// Every operation takes the routing target first and opens its own scoped
// connection through ClinicalDb::get_connection. Safe to use from any number
// of threads at once; holds no state of its own. `db` must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clinical/campo_requerido_error.h"
#include "data/clinical_db.h"

namespace orvalis {

class AppointmentRecords {
 public:
  explicit AppointmentRecords(const ClinicalDb& db) : db_(db) {}
  AppointmentRecords(const AppointmentRecords&) = delete;
  AppointmentRecords& operator=(const AppointmentRecords&) = delete;

  const ClinicalDb& db() const { return db_; }

  //
  // Rows of `turnos` as DbRecords of every column. A PostgreSQL store gives
  // fecha as "YYYY-MM-DD" and hora as "HH:MM:SS"; SQLite gives back the text
  // it was given. The plain operations do not exclude a double booking: the
  // desk books and moves through crear_turno_si_libre and
  // mover_turno_si_libre, which check and write in one transaction that no
  // concurrent booking of the same day and hour can enter.

  // Writes one appointment (paciente_nombre, fecha and hora required; absent
  // text fields "", estado "pendiente", tipo_consulta "verde"). Returns its id.
  std::optional<std::int64_t> crear_turno(const DbTarget& target, const DbRecord& datos) const;

  // Filters for get_turnos; each applies only when given and not empty.
  struct FiltroTurnos {
    std::optional<std::string> fecha_desde;  // fecha >= this
    std::optional<std::string> fecha_hasta;  // fecha <= this
    std::optional<std::string> estado;
    std::optional<std::string> medico;
  };
  // The routed database's appointments that pass the filters, by fecha, then
  // hora, then id. An explicit clinic or DSN (the waiting-room feed) travels
  // in the target (DbTarget::with_clinica, with_dsn).
  std::vector<DbRecord> get_turnos(const DbTarget& target, const FiltroTurnos& filtro = {}) const;
  // The same inside a use of the clinic's database already open (`conn`),
  // to read it in one transaction with other data of the same page.
  std::vector<DbRecord> get_turnos(CompatConnection& conn, const FiltroTurnos& filtro) const;

  // The appointment with that id, or nullopt.
  std::optional<DbRecord> get_turno_by_id(const DbTarget& target, std::int64_t turno_id) const;

  // Rewrites the eleven booking fields (required keys and defaults as in
  // crear_turno) and updated_at; created_by and created_at stay. True when
  // the appointment existed.
  bool actualizar_turno(const DbTarget& target, std::int64_t turno_id, const DbRecord& datos) const;

  // Sets estado (not validated here) and updated_at; true when it existed.
  bool cambiar_estado_turno(const DbTarget& target, std::int64_t turno_id,
                            std::string_view nuevo_estado) const;

  // Deletes the appointment; true when one was deleted.
  bool eliminar_turno(const DbTarget& target, std::int64_t turno_id) const;

  // Every appointment of that day, of every doctor and state.
  std::vector<DbRecord> get_turnos_dia(const DbTarget& target, std::string_view fecha) const;

  // True when no appointment other than a cancelled one has exactly this
  // fecha and hora (texts on SQLite, so "9:00" is not "09:00"; date and time
  // values on PostgreSQL), counting only `medico`'s when given and not empty,
  // and leaving out `excluir_turno_id` when given and not 0.
  bool verificar_disponibilidad(const DbTarget& target, std::string_view fecha,
                                std::string_view hora,
                                const std::optional<std::string>& medico = std::nullopt,
                                std::optional<std::int64_t> excluir_turno_id = std::nullopt) const;

  // Outcome of crear_turno_si_libre: `libre` false means the slot was taken
  // and nothing was written.
  struct ReservaTurno {
    bool libre = false;
    std::optional<std::int64_t> id;
  };
  // Books datos' slot (fecha, hora, medico as in verificar_disponibilidad)
  // only when it is free, in one transaction that holds the slot against
  // every concurrent crear_turno_si_libre / mover_turno_si_libre: SQLite
  // takes the write lock before checking; PostgreSQL takes a
  // transaction-scoped advisory lock on the day and hour.
  // Throws CampoRequeridoError and DbError like crear_turno.
  [[nodiscard]] ReservaTurno crear_turno_si_libre(const DbTarget& target,
                                                  const DbRecord& datos) const;

  enum class MovimientoTurno { kMovido, kOcupado, kNoEncontrado };
  // actualizar_turno when the appointment exists and datos' slot is free
  // apart from the appointment itself, atomically as crear_turno_si_libre.
  [[nodiscard]] MovimientoTurno mover_turno_si_libre(const DbTarget& target, std::int64_t turno_id,
                                                     const DbRecord& datos) const;

 private:
  const ClinicalDb& db_;
};

}  // namespace orvalis
