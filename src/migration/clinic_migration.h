// Moves a desktop clinic onto a hosted server: copies one clinical database
// of a desktop data directory (the main file or a clinic's tenant file)
// into the clinic's PostgreSQL database, with the study files its records
// list.
//
// What is copied: every row and every column of `historia_clinica`
// (patients and consultations), `turnos` (appointments) and
// `auditoria_descargas` (the download log), then the listed study files.
// Both databases are first brought to the full schema by ClinicalDb's own
// migrations (the source on a private copy, see SourceSnapshot), so a file
// written by an older version is copied like a current one.
//
// How rows are told apart, so that a second run copies nothing twice:
// every row copied is noted in the target's table `migracion_filas` as
// (origen, tabla, id_origen, id_destino), in the same transaction as the
// row itself. `origen` names the desktop installation and clinic (see
// SourceSnapshot::origen), so it survives copying the data directory
// elsewhere or again, and two installations merged into one clinic never
// mistake each other's rows. A source row already noted is skipped; rows
// changed on the desktop after they were copied are not copied again.
//
// Row numbers: where a table holds nothing but rows of this origin (always
// so for an empty target) the rows keep their own `id`, so the download
// log's `paciente_id` and the study file names (which begin with the
// consultation's number) still match; the table's id sequence is moved past
// them. Otherwise (--merge into a clinic that already has data) the target
// numbers them and the download log's `paciente_id` is translated through
// `migracion_filas`; an entry whose record no longer exists on the desktop
// gets a null `paciente_id` rather than the number of an unrelated record.
//
// A target that holds rows that did not come from this origin is refused,
// before anything is written, unless `merge` is set. Each table is copied
// in one transaction that locks the table against other writers (hosted
// servers already running wait for it); a failure rolls that table back
// and stops the migration, and the tables committed before it stay (a
// later run goes on from there). At the end the counts are checked from a
// fresh connection: every source row must be in the target.
//
// Not thread-safe; one migration at a time per process. Two processes
// migrating into one database are serialised by the table locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "migration/migration_progress.h"
#include "migration/migration_source.h"

namespace orvalis {

struct MigrationOptions {
  std::filesystem::path desde;            // the desktop's data directory
  std::optional<std::string> clinica_id;  // its tenant file; none: the main file
  std::string hacia;                      // the clinic's PostgreSQL URI or key-value DSN
  // The hosted server's upload folder (its UPLOAD_FOLDER); the study files
  // go to its `estudios`. Needed only when the source lists study files.
  std::optional<std::filesystem::path> uploads;
  bool merge = false;  // accept a target that already holds other data
};

struct TablaMigrada {
  std::string tabla;
  std::int64_t en_origen = 0;    // rows of the source
  std::int64_t copiadas = 0;     // copied by this run
  std::int64_t ya_estaban = 0;   // copied by an earlier run
  bool numeros_propios = false;  // this run kept the source ids
  std::int64_t en_destino = 0;   // source rows found in the target at the end
};

struct EstudiosMigrados {
  std::int64_t listados = 0;  // names in the source's lists (each once)
  std::int64_t copiados = 0;
  std::int64_t ya_estaban = 0;
  std::int64_t faltan_en_origen = 0;
  std::int64_t nombres_invalidos = 0;
  std::int64_t no_son_archivos = 0;  // links and the like, not followed
  std::int64_t en_conflicto = 0;
};

struct MigrationReport {
  std::string archivo_origen;  // the desktop's file
  std::string destino;         // "«db» en host:port", no credentials
  std::vector<TablaMigrada> tablas;
  EstudiosMigrados estudios;
  // Things the administrator should know that do not make the migration
  // fail (a listed file missing on the desktop, rows deleted on the target
  // after an earlier run).
  std::vector<std::string> avisos;
  // What makes the migration fail: a count that does not match, a file
  // name in conflict. Empty when everything was copied.
  std::vector<std::string> errores;
  bool ok() const { return errores.empty(); }
};

// Runs the migration described above. Throws MigrationError for a refusal
// or a failure with its own message (missing source, other data without
// `merge`, study files without an upload folder, a table or file that
// could not be copied), and DbError when the target cannot be reached.
// Counts that do not match and files in conflict are reported in the
// report's `errores`, not thrown.
MigrationReport migrate_clinic(const MigrationOptions& options, MigrationProgress& progress);

}  // namespace orvalis
