// Appointment records of `turnos`, and the atomic "book if free" and "move if
// free" of the appointment desk.

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "clinical/appointment_records.h"

namespace orvalis {

namespace {

constexpr const char* kRequeridos[] = {"paciente_nombre", "fecha", "hora"};

bool given(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

void require_turno(const DbRecord& datos) {
  for (const char* campo : kRequeridos) {
    if (!datos.contains(campo)) throw CampoRequeridoError(campo);
  }
}

DbValue or_default(const DbRecord& datos, std::string_view key, std::string_view fallback) {
  const DbValue* v = datos.find(key);
  return v != nullptr ? *v : DbValue(fallback);
}

// The eleven fields a booking sets and an update rewrites, in the order of
// the statements below: paciente_nombre, paciente_dni, paciente_telefono,
// paciente_email, fecha, hora, motivo, estado, tipo_consulta, medico,
// observaciones.
DbParams campos_turno(const DbRecord& datos) {
  return {datos["paciente_nombre"],
          or_default(datos, "paciente_dni", ""),
          or_default(datos, "paciente_telefono", ""),
          or_default(datos, "paciente_email", ""),
          datos["fecha"],
          datos["hora"],
          or_default(datos, "motivo", ""),
          or_default(datos, "estado", "pendiente"),
          or_default(datos, "tipo_consulta", "verde"),
          or_default(datos, "medico", ""),
          or_default(datos, "observaciones", "")};
}

constexpr char kInsertTurno[] =
    "INSERT INTO turnos (paciente_nombre, paciente_dni, paciente_telefono, paciente_email, "
    "fecha, hora, motivo, estado, tipo_consulta, medico, observaciones, created_by) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr char kUpdateTurno[] =
    "UPDATE turnos SET paciente_nombre = ?, paciente_dni = ?, paciente_telefono = ?, "
    "paciente_email = ?, fecha = ?, hora = ?, motivo = ?, estado = ?, tipo_consulta = ?, "
    "medico = ?, observaciones = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?";

std::optional<std::int64_t> insertar_turno(CompatConnection& conn, const DbRecord& datos) {
  DbParams params = campos_turno(datos);
  params.push_back(or_default(datos, "created_by", ""));
  CompatCursor cur = conn.cursor();
  return ClinicalDb::_insert_and_get_id(cur, kInsertTurno, params);
}

bool reescribir_turno(CompatConnection& conn, std::int64_t turno_id, const DbRecord& datos) {
  DbParams params = campos_turno(datos);
  params.emplace_back(turno_id);
  return conn.execute(kUpdateTurno, params).rowcount() > 0;
}

// The slot check on an open connection. A null estado is not "cancelado",
// so such a row holds its slot.
bool franja_libre(CompatConnection& conn, const DbValue& fecha, const DbValue& hora,
                  const DbValue& medico, std::optional<std::int64_t> excluir_turno_id) {
  std::string sql =
      "SELECT COUNT(*) FROM turnos WHERE fecha = ? AND hora = ? "
      "AND (estado IS NULL OR estado <> 'cancelado')";
  DbParams params{fecha, hora};
  if (!medico.is_null() && !medico.text_or("").empty()) {
    sql += " AND medico = ?";
    params.push_back(medico);
  }
  if (excluir_turno_id && *excluir_turno_id != 0) {
    sql += " AND id <> ?";
    params.emplace_back(*excluir_turno_id);
  }
  auto row = conn.execute(sql, params).fetchone();
  return row && (*row)[0].int_or(0) == 0;
}

// Holds the day and hour against every other booking transaction until this
// one ends, so that the check that follows stays true until the write
// commits.
//
// SQLite: the write lock, taken before the check (BEGIN IMMEDIATE; a block
// that already wrote holds it). Writers then run one at a time, which the
// 5-second lock wait absorbs.
// PostgreSQL: a transaction-scoped advisory lock on the day and hour,
// whoever the doctor (a booking for no doctor in particular collides with
// every doctor's). The key is taken from the values as date and time, so
// "9:00" and "09:00:00" share it; it does not depend on DateStyle. The cast
// also refuses an invalid day or hour before anything is written.
void reservar_franja(CompatConnection& conn, const DbValue& fecha, const DbValue& hora) {
  if (conn.current_backend() == Backend::kPostgresql) {
    conn.execute(
        "SELECT pg_advisory_xact_lock(hashtextextended('orvalis.turnos ' || "
        "to_char(CAST(? AS DATE), 'YYYY-MM-DD') || ' ' || CAST(CAST(? AS TIME) AS TEXT), 0))",
        {fecha, hora});
    return;
  }
  // Issued on the driver's handle: through a cursor the layer would open its
  // own write transaction first and this BEGIN would then be nested. The
  // layer's commit and rollback end it like one of its own.
  sqlite3* handle = conn.sqlite_handle();
  if (sqlite3_get_autocommit(handle) == 0) return;  // the block already holds the lock
  char* error = nullptr;
  const int rc = sqlite3_exec(handle, "BEGIN IMMEDIATE", nullptr, nullptr, &error);
  if (rc == SQLITE_OK) return;
  const std::string message = error != nullptr ? error : sqlite3_errstr(rc);
  sqlite3_free(error);
  const int code = sqlite3_extended_errcode(handle);
  if ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED) {
    throw DbBusyError(Backend::kSqlite, "SQLITE_BUSY", message);
  }
  throw DbError(Backend::kSqlite, "SQLITE_ERROR", message);
}

}  // namespace

std::optional<std::int64_t> AppointmentRecords::crear_turno(const DbTarget& target,
                                                            const DbRecord& datos) const {
  const AppointmentWriteScope escritura(db_);
  require_turno(datos);
  return db_.get_connection(target,
                            [&](CompatConnection& conn) { return insertar_turno(conn, datos); });
}

std::vector<DbRecord> AppointmentRecords::get_turnos(const DbTarget& target,
                                                     const FiltroTurnos& filtro) const {
  return db_.get_connection(target,
                            [&](CompatConnection& conn) { return get_turnos(conn, filtro); });
}

std::vector<DbRecord> AppointmentRecords::get_turnos(CompatConnection& conn,
                                                     const FiltroTurnos& filtro) const {
  std::string sql = "SELECT * FROM turnos WHERE 1 = 1";
  DbParams params;
  auto filtrar = [&](const std::optional<std::string>& valor, const char* condicion) {
    if (!given(valor)) return;
    sql += condicion;
    params.emplace_back(*valor);
  };
  filtrar(filtro.fecha_desde, " AND fecha >= ?");
  filtrar(filtro.fecha_hasta, " AND fecha <= ?");
  filtrar(filtro.estado, " AND estado = ?");
  filtrar(filtro.medico, " AND medico = ?");
  sql += " ORDER BY fecha, hora, id";
  return to_records(conn.execute(sql, params).fetchall());
}

std::optional<DbRecord> AppointmentRecords::get_turno_by_id(const DbTarget& target,
                                                            std::int64_t turno_id) const {
  return db_.get_connection(target, [&](CompatConnection& conn) -> std::optional<DbRecord> {
    auto row = conn.execute("SELECT * FROM turnos WHERE id = ?", {turno_id}).fetchone();
    if (!row) return std::nullopt;
    return row->to_record();
  });
}

bool AppointmentRecords::actualizar_turno(const DbTarget& target, std::int64_t turno_id,
                                          const DbRecord& datos) const {
  const AppointmentWriteScope escritura(db_);
  require_turno(datos);
  return db_.get_connection(
      target, [&](CompatConnection& conn) { return reescribir_turno(conn, turno_id, datos); });
}

bool AppointmentRecords::cambiar_estado_turno(const DbTarget& target, std::int64_t turno_id,
                                              std::string_view nuevo_estado) const {
  const AppointmentWriteScope escritura(db_);
  return db_.get_connection(target, [&](CompatConnection& conn) {
    return conn.execute("UPDATE turnos SET estado = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                        {nuevo_estado, turno_id})
               .rowcount() > 0;
  });
}

bool AppointmentRecords::eliminar_turno(const DbTarget& target, std::int64_t turno_id) const {
  const AppointmentWriteScope escritura(db_);
  return db_.get_connection(target, [&](CompatConnection& conn) {
    return conn.execute("DELETE FROM turnos WHERE id = ?", {turno_id}).rowcount() > 0;
  });
}

std::vector<DbRecord> AppointmentRecords::get_turnos_dia(const DbTarget& target,
                                                         std::string_view fecha) const {
  FiltroTurnos filtro;
  filtro.fecha_desde = std::string(fecha);
  filtro.fecha_hasta = std::string(fecha);
  return get_turnos(target, filtro);
}

bool AppointmentRecords::verificar_disponibilidad(
    const DbTarget& target, std::string_view fecha, std::string_view hora,
    const std::optional<std::string>& medico, std::optional<std::int64_t> excluir_turno_id) const {
  return db_.get_connection(target, [&](CompatConnection& conn) {
    return franja_libre(conn, fecha, hora, DbValue(medico), excluir_turno_id);
  });
}

AppointmentRecords::ReservaTurno AppointmentRecords::crear_turno_si_libre(
    const DbTarget& target, const DbRecord& datos) const {
  const AppointmentWriteScope escritura(db_);
  require_turno(datos);
  return db_.get_connection(target, [&](CompatConnection& conn) {
    ReservaTurno r;
    reservar_franja(conn, datos["fecha"], datos["hora"]);
    if (!franja_libre(conn, datos["fecha"], datos["hora"], datos.get("medico"), std::nullopt)) {
      return r;
    }
    r.libre = true;
    r.id = insertar_turno(conn, datos);
    return r;
  });
}

AppointmentRecords::MovimientoTurno AppointmentRecords::mover_turno_si_libre(
    const DbTarget& target, std::int64_t turno_id, const DbRecord& datos) const {
  const AppointmentWriteScope escritura(db_);
  require_turno(datos);
  return db_.get_connection(target, [&](CompatConnection& conn) {
    reservar_franja(conn, datos["fecha"], datos["hora"]);
    if (!conn.execute("SELECT id FROM turnos WHERE id = ?", {turno_id}).fetchone()) {
      return MovimientoTurno::kNoEncontrado;
    }
    if (!franja_libre(conn, datos["fecha"], datos["hora"], datos.get("medico"), turno_id)) {
      return MovimientoTurno::kOcupado;
    }
    return reescribir_turno(conn, turno_id, datos) ? MovimientoTurno::kMovido
                                                   : MovimientoTurno::kNoEncontrado;
  });
}

}  // namespace orvalis
