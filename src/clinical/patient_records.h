// Patient and consultation records of `historia_clinica`, and the
// document-download log `auditoria_descargas`.
//
// Every operation takes the routing target first, opens its own scoped
// connection through ClinicalDb::get_connection (one transaction, closed in
// every case) and returns plain DbRecords. Safe to use from any number of
// threads at once; holds no state of its own. `db` must outlive it.
//
// A patient is the exact pair (nombre, usuario): letter case, accents and
// inner blanks count. A patient's current record is the one with the latest
// fecha_registro and, among equal times, the highest id; the schema marks
// it (ClinicalDb::ensure_current_marks), so listings and search read only the
// marked records through partial indexes: both stay fast on histories of
// 100 000 records. Database errors (DbError) reach the caller; the
// operation's transaction is then rolled back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clinical/campo_requerido_error.h"
#include "data/clinical_db.h"

namespace orvalis {

class PatientRecords {
 public:
  explicit PatientRecords(const ClinicalDb& db) : db_(db) {}
  PatientRecords(const PatientRecords&) = delete;
  PatientRecords& operator=(const PatientRecords&) = delete;

  const ClinicalDb& db() const { return db_; }

  // Patient summaries (nombre, nro_id, fecha_nac, sexo, contacto, email,
  // direccion, contacto_familiar, num_afiliado, ultima_consulta), one per
  // patient whose current record is in state `estado`, by nombre in the
  // database's text order. A doctor (is_admin false) sees only records with
  // usuario equal to `usuario` (none at all when `usuario` is nullopt); an
  // administrator sees one row per distinct name, made from the newest record
  // of that name whoever owns it (read from the names' summary rows, see
  // data/patient_summaries.h).
  std::vector<DbRecord> get_all_pacientes(const DbTarget& target,
                                          const std::optional<std::string>& usuario = std::nullopt,
                                          bool is_admin = false,
                                          std::string_view estado = "activo") const;

  // get_all_pacientes's list in a fixed shape, for long lists (an
  // administrator's 100 000 patients): the same rows in the same order,
  // each field the column's text or nullopt for null.
  struct ResumenPaciente {
    std::optional<std::string> nombre, nro_id, fecha_nac, sexo, contacto, email, direccion,
        contacto_familiar, num_afiliado, ultima_consulta;
  };
  std::vector<ResumenPaciente> get_resumenes_pacientes(const DbTarget& target,
                                                       const std::optional<std::string>& usuario,
                                                       bool is_admin,
                                                       std::string_view estado = "activo") const;

  // One page of get_all_pacientes's list, with the list's length, read in
  // one transaction: the summaries from position `desde` (0 is the first;
  // negative counts as 0), at most `cuantos`. Neither the list nor its
  // records are read whole: for a doctor the count and the page's ids come
  // from the index of the marked current records, then only the page's
  // rows are read; for an administrator both come from the names' summary
  // rows (data/patient_summaries.h).
  struct PaginaPacientes {
    std::int64_t total = 0;  // patients in the whole list
    std::vector<DbRecord> pacientes;
  };
  PaginaPacientes get_pacientes_pagina(const DbTarget& target,
                                       const std::optional<std::string>& usuario, bool is_admin,
                                       std::string_view estado, std::int64_t desde,
                                       std::int64_t cuantos) const;

  // Search hits (nombre, nro_id, contacto, email, ultima_consulta) among the
  // patients get_all_pacientes would list, whose current record's nombre,
  // nro_id, contacto or email contains `busqueda` under the database's LIKE,
  // both folded by plegar_busqueda (case and Latin-1 accents never decide a
  // hit, alike on both backends; "%" and "_" in it stay wildcards; a
  // backslash is an ordinary character). Ordered by the first field that
  // starts with `busqueda` (nombre, nro_id, contacto, email, none), then by
  // nombre.
  std::vector<DbRecord> search_pacientes(const DbTarget& target, std::string_view busqueda,
                                         const std::optional<std::string>& usuario = std::nullopt,
                                         bool is_admin = false,
                                         std::string_view estado = "activo") const;

  // What a drawn patient list and the search route give of each patient:
  // the hits' fields (nombre, nro_id, contacto, email, ultima_consulta),
  // each the column's text or nullopt for null, in a fixed shape, so a list
  // of thousands goes from the database to the page without a record per
  // row.
  struct FilaPaciente {
    std::optional<std::string> nombre, nro_id, contacto, email, ultima_consulta;
  };
  struct FilasPacientes {
    std::int64_t total = 0;  // patients in the whole list
    std::vector<FilaPaciente> filas;
  };
  // get_pacientes_pagina's page (and the list's length) in that shape; with
  // `cuantos` nullopt the whole list, as get_all_pacientes orders it.
  FilasPacientes get_filas_pacientes(const DbTarget& target,
                                     const std::optional<std::string>& usuario, bool is_admin,
                                     std::string_view estado, std::int64_t desde,
                                     std::optional<std::int64_t> cuantos) const;
  // The same inside a use of the clinic's database already open (`conn`),
  // to read it in one transaction with other data of the same page.
  FilasPacientes get_filas_pacientes(CompatConnection& conn,
                                     const std::optional<std::string>& usuario, bool is_admin,
                                     std::string_view estado, std::int64_t desde,
                                     std::optional<std::int64_t> cuantos) const;
  // search_pacientes's hits, in the same order, in that shape.
  std::vector<FilaPaciente> buscar_filas_pacientes(const DbTarget& target,
                                                   std::string_view busqueda,
                                                   const std::optional<std::string>& usuario,
                                                   bool is_admin,
                                                   std::string_view estado = "activo") const;

  // The newest record (every column) with exactly this nombre and, when
  // `usuario` is given and not empty, this owner; nullopt when there is none.
  std::optional<DbRecord> get_paciente_info(
      const DbTarget& target, std::string_view nombre,
      const std::optional<std::string>& usuario = std::nullopt) const;

  // The names, in any state, of `usuario`'s patients whose name equals
  // `nombre` once both are folded as search folds them (case and accents:
  // "jose perez" finds "José Pérez" and "JOSE PEREZ"), the exact one among
  // them, by name; at most `limite`. Empty for an empty `nombre`. Lets a page
  // warn before a registration or a rename creates or merges a patient.
  std::vector<std::string> nombres_parecidos(const DbTarget& target, std::string_view nombre,
                                             std::string_view usuario,
                                             std::int64_t limite = 10) const;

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

  // Archives the patient: estado "exportado" on every record of (nombre,
  // usuario), in one statement, so a failure changes none. Lists then show
  // the patient among the archived ones until a newer record comes.
  // Returns how many records were changed (0 when there are none).
  std::int64_t archivar_paciente(const DbTarget& target, std::string_view nombre,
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

 private:
  const ClinicalDb& db_;
};

}  // namespace orvalis
