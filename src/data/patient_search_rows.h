// The patient search's rows on PostgreSQL: the table `hallazgos_pacientes`,
// a narrow copy of each current record (es_actual = 1, a doctor's patient,
// or es_actual_nombre = 1, an administrator's) with only what the search
// filters by and what a hit returns.
//
// Its columns: id (the record's), es_actual, es_actual_nombre, usuario,
// estado, the four folded search columns (kCamposBusquedaPlegados), nombre,
// nro_id, contacto, email, fecha_registro; indexed by nombre.
//
// Why a table: the search matches a pattern anywhere in a field, so no
// index narrows it and every current record is read. historia_clinica's
// rows carry the long clinical texts (about 2.8 KB each) and the searched
// columns come last in them, so scanning it walks ~15 times the bytes of
// this table. SQLite reads the same narrow form from a covering index;
// PostgreSQL refuses index entries over about a third of a page, which the
// free-text personal fields could reach, so there it is a table.
//
// Triggers on historia_clinica keep it right in the same statement as every
// insert, delete and change of the columns it copies, whoever writes. They
// fire after the current-record markers' own triggers (PostgreSQL runs a
// table's triggers for one event in the order of their names), so they read
// the markers as that statement leaves them, and they wait for other
// writers under the markers' transaction lock (see
// ClinicalDb::ensure_current_marks).
//
// On SQLite every function here is a no-op. Each runs on the given
// connection, inside its open transaction, and throws DbError.
#pragma once

#include "data/db_backend.h"

namespace orvalis {

// The table the PostgreSQL search reads.
inline constexpr char kTablaHallazgos[] = "hallazgos_pacientes";

// Creates the table, its index and its triggers when any of them is missing
// (a database of an older version) and then fills the table from the
// current-record markers, which must be right (ensure_current_marks runs
// first). A no-op when everything is there.
void ensure_patient_search_rows(CompatConnection& conn);

// Rewrites every row of the table from the current-record markers.
void fill_patient_search_rows(CompatConnection& conn);

}  // namespace orvalis
