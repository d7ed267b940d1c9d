/*
 * Builds the SQL for triggers that hand the names touched by a write to a prefix's rewrite
 * function. On PostgreSQL one trigger function serves all three triggers and picks its source of
 * names by how it was fired. The presence check lets callers skip a setup that is already
 * complete.
 */
#include "data/name_upkeep_triggers.h"

#include <set>

namespace orvalis {

std::string lista_columnas(std::span<const char* const> columnas) {
  std::string s;
  for (const char* c : columnas) {
    if (!s.empty()) s += ", ";
    s += c;
  }
  return s;
}

// Each term brings its own leading space, so the result can directly follow WHEN; an empty list
// gives no condition at all.
std::string alguna_cambia(std::span<const char* const> columnas, std::string_view distinto) {
  std::string s;
  for (const char* c : columnas) {
    if (!s.empty()) s += " OR";
    s.append(" OLD.").append(c).append(" ").append(distinto).append(" NEW.").append(c);
  }
  return s;
}

bool hay_disparadores(CompatConnection& conn, std::string_view prefijo) {
  CompatCursor cur = conn.cursor();
  const std::set<std::string> present = get_existing_triggers(cur, "historia_clinica");
  for (const char* sufijo : {"_alta", "_baja", "_cambio"}) {
    if (present.count(std::string(prefijo) + sufijo) == 0) return false;
  }
  return true;
}

void crear_disparadores_por_nombre(CompatConnection& conn, std::string_view prefijo,
                                   std::span<const char* const> vigiladas) {
  const std::string p(prefijo);
  const std::string reescribir = "PERFORM " + p + "_reescribir(";
  // The row level is tested first because the change trigger has no transition tables: nuevas
  // exists only for inserts, viejas only for deletions. DISTINCT passes an unchanged name once.
  conn.execute("CREATE OR REPLACE FUNCTION " + p +
               "_disparo() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF TG_LEVEL = 'ROW' THEN " +
               reescribir +
               "ARRAY(SELECT DISTINCT x FROM unnest(ARRAY[OLD.nombre, NEW.nombre]) x)); ELSIF "
               "TG_OP = 'INSERT' THEN " +
               reescribir + "ARRAY(SELECT DISTINCT nombre FROM nuevas)); ELSE " + reescribir +
               "ARRAY(SELECT DISTINCT nombre FROM viejas)); END IF; RETURN NULL; END $$");
  // CREATE TRIGGER fails on an existing name, so what remains of a partial set goes first.
  for (const char* sufijo : {"_alta", "_baja", "_cambio"}) {
    conn.execute("DROP TRIGGER IF EXISTS " + p + sufijo + " ON historia_clinica");
  }
  conn.execute("CREATE TRIGGER " + p +
               "_alta AFTER INSERT ON historia_clinica REFERENCING NEW TABLE AS nuevas FOR EACH "
               "STATEMENT EXECUTE FUNCTION " +
               p + "_disparo()");
  conn.execute("CREATE TRIGGER " + p +
               "_baja AFTER DELETE ON historia_clinica REFERENCING OLD TABLE AS viejas FOR EACH "
               "STATEMENT EXECUTE FUNCTION " +
               p + "_disparo()");
  // UPDATE OF fires for columns the statement assigns, even to the same value; WHEN drops those
  // rows.
  conn.execute("CREATE TRIGGER " + p + "_cambio AFTER UPDATE OF " + lista_columnas(vigiladas) +
               " ON historia_clinica FOR EACH ROW WHEN (" +
               alguna_cambia(vigiladas, "IS DISTINCT FROM") + ") EXECUTE FUNCTION " + p +
               "_disparo()");
}

}  // namespace orvalis
