#include "data/patient_search_rows.h"

#include <set>
#include <string>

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

// Named so that they sort after the markers' hc_actual_* triggers of the
// same events.
constexpr const char* kDisparadores[] = {"hc_hallazgos_alta", "hc_hallazgos_baja",
                                         "hc_hallazgos_cambio"};

std::string lista_vigiladas() {
  std::string s;
  for (const char* c : kVigiladas) {
    if (!s.empty()) s += ", ";
    s += c;
  }
  return s;
}

std::string alguna_cambia() {
  std::string s;
  for (const char* c : kVigiladas) {
    if (!s.empty()) s += " OR";
    s = s + " OLD." + c + " IS DISTINCT FROM NEW." + c;
  }
  return s;
}

bool todo_presente(CompatConnection& conn) {
  CompatCursor cur = conn.cursor();
  if (get_existing_columns(cur, kTablaHallazgos).empty()) return false;
  const std::set<std::string> disparadores = get_existing_triggers(cur, "historia_clinica");
  for (const char* t : kDisparadores)
    if (disparadores.count(t) == 0) return false;
  return true;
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
  // Every name of a statement's inserts or deletions in one pass (statement
  // triggers with the rows they wrote), as the markers and the summaries
  // do; a change stays a row trigger, the only kind that can name the
  // columns it watches. A name's rows are rewritten from its records as a
  // whole: its current records are few, and which of them changed need not
  // be worked out. The markers' condition is written so that no partial
  // index of the current records matches it: those lead with the owner or
  // the state, and the planner would read all of them for a few names.
  // Planned for each call's names, as the markers' and the summaries'
  // functions are: one call may carry one name, the next the 20 000 of an
  // import.
  conn.execute(std::string("CREATE OR REPLACE FUNCTION hc_hallazgos_reescribir(p_nombres text[]) "
                           "RETURNS void LANGUAGE plpgsql SET plan_cache_mode = force_custom_plan "
                           "AS $$ BEGIN IF cardinality(p_nombres) = 0 THEN "
                           "RETURN; END IF; PERFORM pg_advisory_xact_lock(4843, 1); DELETE FROM ") +
               kTablaHallazgos + " WHERE nombre = ANY (p_nombres); INSERT INTO " + kTablaHallazgos +
               " (" + kCopiadas + ") SELECT " + kCopiadas +
               " FROM historia_clinica WHERE nombre = ANY (p_nombres) AND GREATEST(es_actual, "
               "es_actual_nombre) = 1; END $$");
  conn.execute(
      "CREATE OR REPLACE FUNCTION hc_hallazgos_disparo() RETURNS trigger LANGUAGE plpgsql AS $$ "
      "BEGIN IF TG_LEVEL = 'ROW' THEN PERFORM hc_hallazgos_reescribir(ARRAY(SELECT DISTINCT x "
      "FROM unnest(ARRAY[OLD.nombre, NEW.nombre]) x)); ELSIF TG_OP = 'INSERT' THEN PERFORM "
      "hc_hallazgos_reescribir(ARRAY(SELECT DISTINCT nombre FROM nuevas)); ELSE PERFORM "
      "hc_hallazgos_reescribir(ARRAY(SELECT DISTINCT nombre FROM viejas)); END IF; RETURN NULL; "
      "END $$");
  for (const char* t : kDisparadores) {
    conn.execute(std::string("DROP TRIGGER IF EXISTS ") + t + " ON historia_clinica");
  }
  conn.execute(
      "CREATE TRIGGER hc_hallazgos_alta AFTER INSERT ON historia_clinica REFERENCING NEW TABLE AS "
      "nuevas FOR EACH STATEMENT EXECUTE FUNCTION hc_hallazgos_disparo()");
  conn.execute(
      "CREATE TRIGGER hc_hallazgos_baja AFTER DELETE ON historia_clinica REFERENCING OLD TABLE AS "
      "viejas FOR EACH STATEMENT EXECUTE FUNCTION hc_hallazgos_disparo()");
  conn.execute("CREATE TRIGGER hc_hallazgos_cambio AFTER UPDATE OF " + lista_vigiladas() +
               " ON historia_clinica FOR EACH ROW WHEN (" + alguna_cambia() +
               ") EXECUTE FUNCTION hc_hallazgos_disparo()");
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
