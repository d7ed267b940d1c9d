#include "data/patient_search_rows.h"

#include <string>

#include "data/name_upkeep_triggers.h"

namespace orvalis {

namespace {

// The copied columns, in the table's order: the fixed-width markers first
// and the filtered columns before the returned ones, so that a row that is
// not a hit is left after its searched columns.
constexpr char kCopiadas[] =
    "id, es_actual, es_actual_nombre, usuario, estado, nombre_plegado, nro_id_plegado, "
    "contacto_plegado, email_plegado, nombre, nro_id, contacto, email, fecha_registro";

// Changes of these rewrite a name's rows. The markers are not among them:
// the markers' upkeep changes them on many rows at once, and every change
// that moves them (a name, an owner, a time) is watched here itself.
constexpr const char* kVigiladas[] = {
    "nombre", "usuario",        "fecha_registro", "estado",           "nro_id",       "contacto",
    "email",  "nombre_plegado", "nro_id_plegado", "contacto_plegado", "email_plegado"};

// Its triggers are hc_hallazgos_*, named so that they sort after the
// markers' hc_actual_* triggers of the same events.
constexpr char kPrefijo[] = "hc_hallazgos";

bool todo_presente(CompatConnection& conn) {
  CompatCursor cur = conn.cursor();
  return !get_existing_columns(cur, kTablaHallazgos).empty() && hay_disparadores(conn, kPrefijo);
}

void crear_tabla(CompatConnection& conn) {
  conn.execute(std::string("CREATE TABLE IF NOT EXISTS ") + kTablaHallazgos +
               " (id INTEGER NOT NULL, es_actual INTEGER NOT NULL, es_actual_nombre INTEGER NOT "
               "NULL, usuario TEXT, estado TEXT, nombre_plegado TEXT, nro_id_plegado TEXT, "
               "contacto_plegado TEXT, email_plegado TEXT, nombre TEXT NOT NULL, nro_id TEXT, "
               "contacto TEXT, email TEXT, fecha_registro TEXT NOT NULL)");
  // Each write finds its names' rows through this.
  conn.execute(std::string("CREATE INDEX IF NOT EXISTS idx_hallazgos_nombre ON ") +
               kTablaHallazgos + " (nombre)");
}

void crear_disparadores(CompatConnection& conn) {
  // A name's rows are rewritten from its records as a whole: its current
  // records are few, and which of them changed need not be worked out. The
  // markers' condition is written so that no partial index of the current
  // records matches it: those lead with the owner or the state, and the
  // planner would read all of them for a few names. Planned for each call's
  // names, as the markers' and the summaries' functions are: one call may
  // carry one name, the next the 20 000 of an import.
  conn.execute(std::string("CREATE OR REPLACE FUNCTION ") + kPrefijo +
               "_reescribir(p_nombres text[]) RETURNS void LANGUAGE plpgsql SET plan_cache_mode "
               "= force_custom_plan AS $$ BEGIN IF cardinality(p_nombres) = 0 THEN RETURN; END "
               "IF; PERFORM pg_advisory_xact_lock(4843, 1); DELETE FROM " +
               kTablaHallazgos + " WHERE nombre = ANY (p_nombres); INSERT INTO " + kTablaHallazgos +
               " (" + kCopiadas + ") SELECT " + kCopiadas +
               " FROM historia_clinica WHERE nombre = ANY (p_nombres) AND GREATEST(es_actual, "
               "es_actual_nombre) = 1; END $$");
  crear_disparadores_por_nombre(conn, kPrefijo, kVigiladas);
}

}  // namespace

void ensure_patient_search_rows(CompatConnection& conn) {
  if (conn.current_backend() != Backend::kPostgresql || todo_presente(conn)) return;
  crear_tabla(conn);
  crear_disparadores(conn);
  fill_patient_search_rows(conn);
}

void fill_patient_search_rows(CompatConnection& conn) {
  if (conn.current_backend() != Backend::kPostgresql) return;
  conn.execute(std::string("DELETE FROM ") + kTablaHallazgos);
  conn.execute(std::string("INSERT INTO ") + kTablaHallazgos + " (" + kCopiadas + ") SELECT " +
               kCopiadas + " FROM historia_clinica WHERE es_actual = 1 OR es_actual_nombre = 1");
}

}  // namespace orvalis
