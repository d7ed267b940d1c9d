// The triggers on historia_clinica that keep a table derived from the
// records of each patient name up to date (the administrator's summaries,
// PostgreSQL's search rows): every write rewrites the rows of the names it
// touched. A kind of upkeep is named by its prefix: its triggers are
// <prefix>_alta, <prefix>_baja and <prefix>_cambio (after an insert, a
// deletion, a change of a watched column), and on PostgreSQL they call
// <prefix>_reescribir(p_nombres text[]), which the caller creates.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "data/db_backend.h"

namespace orvalis {

// "c1, c2, ..." over `columnas`.
std::string lista_columnas(std::span<const char* const> columnas);

// " OLD.c1 <distinto> NEW.c1 OR ..." over `columnas`, with the backend's
// spelling of "is distinct from" ("IS NOT" on SQLite).
std::string alguna_cambia(std::span<const char* const> columnas, std::string_view distinto);

// Whether the three triggers of `prefijo` exist on historia_clinica.
bool hay_disparadores(CompatConnection& conn, std::string_view prefijo);

// PostgreSQL: (re)creates <prefijo>_disparo and the three triggers of
// `prefijo`, the change trigger watching `vigiladas`. Inserts and deletions
// pass every name of their statement in one call (statement triggers with
// the rows they wrote): a call per row made writing 20 000 records in one
// statement take many seconds. A change stays a row trigger, the only kind
// that can name the columns it watches, and passes its old and new name.
void crear_disparadores_por_nombre(CompatConnection& conn, std::string_view prefijo,
                                   std::span<const char* const> vigiladas);

}  // namespace orvalis
