#include "data/patient_summaries.h"

#include <string>

#include "data/name_upkeep_triggers.h"

namespace orvalis {

namespace {

// The columns copied from the current record, in the table's order; the
// record's fecha_registro follows as ultima_consulta.
constexpr char kCopiadas[] =
    "estado, nombre, nro_id, fecha_nac, sexo, contacto, email, direccion, contacto_familiar, "
    "num_afiliado";
constexpr const char* kVigiladas[] = {
    "nombre",      "fecha_registro", "estado", "nro_id",    "fecha_nac",
    "sexo",        "contacto",       "email",  "direccion", "contacto_familiar",
    "num_afiliado"};

constexpr char kPrefijo[] = "hc_resumen";  // its triggers: hc_resumen_alta, ...

std::string insertar_desde(const std::string& origen) {
  return std::string("INSERT INTO resumen_pacientes (") + kCopiadas + ", ultima_consulta) SELECT " +
         kCopiadas + ", fecha_registro FROM historia_clinica " + origen;
}

// The statements that rewrite the row of the name `n` (an SQL expression)
// from its current record, when `condicion` (SQL appended with AND) holds.
// Reads the records themselves, not the markers, so it needs no order
// among the triggers. Delete then insert: an INSERT OR REPLACE inside a
// trigger would take the conflict policy of the statement that fired it.
std::string reescribir(const std::string& n, const std::string& condicion = "") {
  return "DELETE FROM resumen_pacientes WHERE nombre = " + n + condicion + "; " +
         insertar_desde("WHERE id = (SELECT d.id FROM historia_clinica d WHERE d.nombre = " + n +
                        " ORDER BY d.fecha_registro DESC, d.id DESC LIMIT 1) AND estado IS NOT "
                        "NULL" +
                        condicion) +
         ";";
}

bool todo_presente(CompatConnection& conn) {
  CompatCursor cur = conn.cursor();
  if (get_existing_columns(cur, "resumen_pacientes").empty()) return false;
  if (conn.current_backend() == Backend::kSqlite) {
    cur.execute("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_resumen_nombre'");
    if (!cur.fetchone()) return false;
  }
  return hay_disparadores(conn, kPrefijo);
}

void crear_tabla(CompatConnection& conn) {
  // The key orders the listing of one state by name: on SQLite the table
  // itself is that order (no rowid), on PostgreSQL its primary-key index.
  conn.execute(
      std::string("CREATE TABLE IF NOT EXISTS resumen_pacientes (estado TEXT NOT NULL, nombre "
                  "TEXT NOT NULL, nro_id TEXT, fecha_nac TEXT, sexo TEXT, contacto TEXT, email "
                  "TEXT, direccion TEXT, contacto_familiar TEXT, num_afiliado TEXT, "
                  "ultima_consulta TEXT NOT NULL, PRIMARY KEY (estado, nombre))") +
      (conn.current_backend() == Backend::kSqlite ? " WITHOUT ROWID" : ""));
  // Each write finds its name's row through this.
  conn.execute(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_resumen_nombre ON resumen_pacientes (nombre)");
}

void crear_disparadores(CompatConnection& conn) {
  if (conn.current_backend() == Backend::kSqlite) {
    for (const char* t : {"hc_resumen_alta", "hc_resumen_baja", "hc_resumen_cambio"})
      conn.execute(std::string("DROP TRIGGER IF EXISTS ") + t);
    conn.execute("CREATE TRIGGER hc_resumen_alta AFTER INSERT ON historia_clinica BEGIN " +
                 reescribir("NEW.nombre") + " END");
    conn.execute("CREATE TRIGGER hc_resumen_baja AFTER DELETE ON historia_clinica BEGIN " +
                 reescribir("OLD.nombre") + " END");
    conn.execute("CREATE TRIGGER hc_resumen_cambio AFTER UPDATE OF " + lista_columnas(kVigiladas) +
                 " ON historia_clinica WHEN" + alguna_cambia(kVigiladas, "IS NOT") + " BEGIN " +
                 reescribir("OLD.nombre") +
                 reescribir("NEW.nombre", " AND NEW.nombre IS NOT OLD.nombre") + " END");
    return;
  }
  // The markers' lock (see ClinicalDb::ensure_current_marks): two writers
  // of one name would otherwise each delete the row the other has not yet
  // committed and both insert one. Every name of a statement's inserts or
  // deletions in one pass: one per row made writing 20 000 records in one
  // statement take 12 s, most of it in this table's upkeep. The markers'
  // own updates change no watched column, so they do not fire it.
  conn.execute(
      std::string("CREATE OR REPLACE FUNCTION hc_resumen_reescribir(p_nombres text[]) RETURNS "
                  "void LANGUAGE plpgsql SET plan_cache_mode = force_custom_plan AS $$ BEGIN IF "
                  "cardinality(p_nombres) = 0 THEN RETURN; "
                  "END IF; PERFORM pg_advisory_xact_lock(4843, 1); DELETE FROM "
                  "resumen_pacientes WHERE nombre = ANY (p_nombres); INSERT INTO "
                  "resumen_pacientes (") +
      kCopiadas + ", ultima_consulta) SELECT " + kCopiadas +
      ", ultima_consulta FROM (SELECT DISTINCT ON (nombre) " + kCopiadas +
      ", fecha_registro AS ultima_consulta FROM historia_clinica WHERE nombre = ANY "
      "(p_nombres) ORDER BY nombre, fecha_registro DESC, id DESC) c WHERE estado IS NOT "
      "NULL; END $$");
  crear_disparadores_por_nombre(conn, kPrefijo, kVigiladas);
}

}  // namespace

void ensure_patient_summaries(CompatConnection& conn) {
  if (todo_presente(conn)) return;
  crear_tabla(conn);
  crear_disparadores(conn);
  fill_patient_summaries(conn);
}

void fill_patient_summaries(CompatConnection& conn) {
  conn.execute("DELETE FROM resumen_pacientes");
  conn.execute(insertar_desde("WHERE es_actual_nombre = 1 AND estado IS NOT NULL"));
}

}  // namespace orvalis
