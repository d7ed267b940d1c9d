// The clinical database: patients and consultations (`historia_clinica`),
// appointments (`turnos`) and the document-download log
// (`auditoria_descargas`), one database per clinic.
//
// Which physical database an operation reaches is decided by the DbTarget
// the caller passes (see db_target.h): an explicit DSN, else the session's
// db_url, else the clinic's own SQLite tenant file, else the default
// clinical database (`db_path`).
//
// Schema changes only ever add tables, columns and indexes. Every connection
// guarantees that the three tables exist; the added-column migrations and
// the indexes run when a new tenant file is prepared, in init_db(), and on
// the first use of each database in the process.
//
// One Database (`db`) lives in the App. It holds no per-request state, is
// safe to use from any number of threads at once (each call opens its own
// connection) and touches no database when constructed. `config` must
// outlive it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/db_backend.h"
#include "data/db_target.h"
#include "data/tenant_file.h"
#include "shell/config.h"

namespace orvalis {

class Database {
 public:
  // db_path is DATABASE_PATH. Throws std::runtime_error when the machine
  // has no UTF-8 C locale for the tenant file names (see TenantFiles).
  explicit Database(const Config& config);
  Database(const Config& config, std::filesystem::path db_path);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::filesystem::path& db_path() const { return db_path_; }
  const Config& config() const { return config_; }
  const TenantFiles& tenant_files() const { return tenant_files_; }

  // A scoped use of one connection to the routed clinical database, with
  // the three tables present: `block(CompatConnection&)` runs as one
  // transaction, committed when it returns, rolled back when it throws (the
  // same exception then reaches the caller); the connection is closed in
  // every case. Returns what the block returns.
  //
  // A tenant file that does not exist yet is first prepared in full (tables,
  // migrations, indexes) in a scoped use of its own; the data/ folder is
  // created when missing. Errors (DbError, including DbConfigError for a
  // missing PostgreSQL DSN, or std::filesystem::filesystem_error for the
  // folder) reach the caller; when opening fails the block never runs.
  //
  // The first use of each database in this process also brings it to the
  // full schema (added columns, indexes), so a database written by an older
  // version gains the columns the operations write before any of them runs.
  template <typename Block>
  decltype(auto) get_connection(const DbTarget& target, Block&& block) const {
    const Route route = resolve(target);
    upgrade_schema_once(route);
    return run_scoped(open_route(route), [&](CompatConnection& conn) -> decltype(auto) {
      ensure_tables(conn);
      return block(conn);
    });
  }

  // Brings the database routed for `request` (its dsn and clinica_id are
  // ignored) to the full schema: tables, added columns in order, indexes.
  // Rows already there are kept. Throws DbError.
  void init_db(const DbTarget& request) const;

  // Runs the INSERT and gives the new row's id: PostgreSQL appends
  // " RETURNING id" and reads it (nullopt when no row came back); SQLite
  // gives the cursor's lastrowid.
  static std::optional<std::int64_t> _insert_and_get_id(CompatCursor& cursor, std::string_view sql,
                                                        const DbParams& params);

  // The per-user restriction appended to a WHERE clause: for an
  // administrator "" and no parameters; otherwise " AND <alias>.usuario = ?"
  // with the username (null when none is given, which matches nothing).
  static std::pair<std::string, DbParams> _scope_filter(std::string_view alias,
                                                        const std::optional<std::string>& username,
                                                        bool is_admin);

  // True when the cursor's connection is PostgreSQL.
  static bool _es_postgres(const CompatCursor& cursor) {
    return cursor.current_backend() == Backend::kPostgresql;
  }

  // Schema steps, exposed for the backup restore and the tests. Each runs
  // on the given connection, inside its open transaction.
  static void ensure_tables(CompatConnection& conn);     // the three tables
  static void apply_migrations(CompatConnection& conn);  // added columns
  static void ensure_indexes(CompatConnection& conn);    // every index
  // Prepares a new tenant file (or brings an existing one up to date).
  void prepare_tenant_file(const std::filesystem::path& path) const;

  // ===================================================================
  // Patient and consultation records (database_pacientes.cpp) and
  // appointment records (database_turnos.cpp).
  //
  // Convention: every operation takes the routing target first
  // (`const DbTarget& target`), opens its own scoped connection with
  // get_connection(target, ...), and returns plain DbRecords.
  // ===================================================================

  // --- Patients and consultations ---
  //
  // A patient is the exact pair (nombre, usuario): letter case, accents and
  // inner blanks count. A patient's current record is the one with the latest
  // fecha_registro and, among equal times, the highest id. Listing and search
  // select it through indexes without a lookup per patient on SQLite, so they
  // stay fast on histories of 100 000 records. Database errors (DbError) reach
  // the caller; the operation's transaction is then rolled back.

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

  // Patient summaries (nombre, nro_id, fecha_nac, sexo, contacto, email,
  // direccion, contacto_familiar, num_afiliado, ultima_consulta), one per
  // patient whose current record is in state `estado`, by nombre in the
  // database's text order. A doctor (is_admin false) sees only records with
  // usuario equal to `usuario` (none at all when `usuario` is nullopt); an
  // administrator sees one row per distinct name, made from the newest record
  // of that name whoever owns it.
  std::vector<DbRecord> get_all_pacientes(const DbTarget& target,
                                          const std::optional<std::string>& usuario = std::nullopt,
                                          bool is_admin = false,
                                          std::string_view estado = "activo") const;

  // Search hits (nombre, nro_id, contacto, email, ultima_consulta) among the
  // patients get_all_pacientes would list, whose current record's nombre,
  // nro_id, contacto or email contains `busqueda` under the database's LIKE
  // ("%" and "_" in it stay wildcards; SQLite folds A-Z only, PostgreSQL is
  // case-sensitive; a backslash is an ordinary character on both). Ordered by
  // the first field that starts with `busqueda` (nombre, nro_id, contacto,
  // email, none), then by nombre.
  std::vector<DbRecord> search_pacientes(const DbTarget& target, std::string_view busqueda,
                                         const std::optional<std::string>& usuario = std::nullopt,
                                         bool is_admin = false,
                                         std::string_view estado = "activo") const;

  // The newest record (every column) with exactly this nombre and, when
  // `usuario` is given and not empty, this owner; nullopt when there is none.
  std::optional<DbRecord> get_paciente_info(
      const DbTarget& target, std::string_view nombre,
      const std::optional<std::string>& usuario = std::nullopt) const;

  // The patient's consultation records (es_solo_paciente 0 or null), newest
  // first, in any state: summaries (id, fecha_registro, diagnostico, motivo)
  // or every column. `usuario` restricts as in get_paciente_info.
  std::vector<DbRecord> get_consultas_paciente(
      const DbTarget& target, std::string_view nombre,
      const std::optional<std::string>& usuario = std::nullopt) const;
  std::vector<DbRecord> get_consultas_completas_paciente(
      const DbTarget& target, std::string_view nombre,
      const std::optional<std::string>& usuario = std::nullopt) const;

  // Writes a patient-only record from `datos` (nombre and usuario required;
  // absent personal fields as "", nro_id null when absent or empty, clinical
  // fields and estudios_path ""). Sets datos["fecha_registro"] to the local
  // time "YYYY-MM-DD HH:MM:SS" it stores. Returns the new id.
  std::optional<std::int64_t> crear_paciente(const DbTarget& target, DbRecord& datos) const;

  // Rewrites the personal data of every record of (nombre_actual, usuario)
  // and, in the same transaction, the patient fields of that doctor's
  // appointments under the old name. The new name is datos["nombre"] trimmed;
  // renaming onto a name the doctor already uses merges both histories.
  // True once both statements ran, also when nothing matched.
  bool actualizar_paciente(const DbTarget& target, std::string_view nombre_actual,
                           std::string_view usuario, const DbRecord& datos) const;

  struct EliminacionPaciente {
    bool eliminado = false;      // at least one record was deleted
    std::int64_t registros = 0;  // records deleted
    std::int64_t turnos = 0;     // appointments deleted
  };
  // Deletes, in one transaction, the doctor's appointments under the name and
  // every record of the patient.
  EliminacionPaciente eliminar_paciente(const DbTarget& target, std::string_view nombre,
                                        std::string_view usuario) const;

  // The record with that id (every column), or nullopt.
  std::optional<DbRecord> get_consulta_by_id(const DbTarget& target,
                                             std::int64_t consulta_id) const;

  // Writes a consultation record from `datos` (nombre and usuario required;
  // absent fields as "", nro_id included; estudios_path null). Sets
  // datos["fecha_registro"] like crear_paciente. Returns the new id.
  std::optional<std::int64_t> crear_consulta(const DbTarget& target, DbRecord& datos) const;

  // Rewrites this one record's nombre (null when absent: the table refuses
  // it, DbIntegrityError), personal data and clinical fields. True when the
  // record existed.
  bool actualizar_consulta(const DbTarget& target, std::int64_t consulta_id,
                           const DbRecord& datos) const;

  // Deletes the record with that id, of either kind; true when one was.
  bool eliminar_consulta(const DbTarget& target, std::int64_t consulta_id) const;

  // Sets the record's estudios_path (comma-joined file names); true when the
  // record existed.
  bool actualizar_estudios(const DbTarget& target, std::int64_t consulta_id,
                           std::string_view estudios_path) const;

  // Logs a document download; fecha_descarga is the database's current
  // timestamp. True when the entry was written.
  bool registrar_descarga(const DbTarget& target, std::string_view username,
                          std::int64_t paciente_id, std::string_view tipo_documento) const;

  // The newest `limit` download entries (id, username, paciente_id,
  // tipo_documento, fecha_descarga, paciente_nombre), newest first;
  // paciente_nombre is null when the record no longer exists.
  std::vector<DbRecord> get_auditoria_descargas(const DbTarget& target,
                                                std::int64_t limit = 100) const;

  // --- Appointments ---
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

  // --- end of patients, consultations and appointments ---

  // ===================================================================

 private:
  // The database a target leads to, decided without any I/O.
  struct Route {
    std::optional<std::string> dsn;               // explicit or the session's PostgreSQL
    std::optional<std::filesystem::path> tenant;  // a clinic's tenant file
    ConnectionOptions options;                    // what open_connection gets otherwise
    std::string key;                              // identifies the physical database
  };
  Route resolve(const DbTarget& target) const;
  // Opens the route's database (preparing a new tenant file first).
  // Throws DbError / filesystem_error.
  CompatConnection open_route(const Route& route) const;
  // Runs the added-column migrations and the indexes on the route's
  // database once per process; serialised so that two first uses cannot
  // add the same column twice. A failure leaves it to the next use.
  void upgrade_schema_once(const Route& route) const;

  const Config& config_;
  std::filesystem::path db_path_;
  TenantFiles tenant_files_;
  mutable std::mutex upgrade_mu_;             // held while a database is being upgraded
  mutable std::mutex keys_mu_;                // guards up_to_date_ only, never held for I/O
  mutable std::set<std::string> up_to_date_;  // Route::key values
};

}  // namespace orvalis
