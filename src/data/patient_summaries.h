// The administrator's patient summaries: the table `resumen_pacientes`, one
// row per patient name with only what the administrator's listing shows,
// taken from the name's current record (the newest by fecha_registro, then
// id, whoever owns it).
//
// Its columns: estado, nombre, nro_id, fecha_nac, sexo, contacto, email,
// direccion, contacto_familiar, num_afiliado, ultima_consulta (the record's
// fecha_registro); the key is (estado, nombre), and nombre is unique. A name
// whose current record has no estado has no row: no listing by state can
// show it.
//
// Triggers on historia_clinica keep the table right in the same statement
// as every insert, delete and change of the columns it copies (or of
// nombre or fecha_registro), whoever writes; on PostgreSQL they wait for
// each other under the same transaction lock as the current-record markers
// (see ClinicalDb::ensure_current_marks). The listing then reads a narrow
// row per patient, in order, instead of the wide clinical rows.
//
// Each function runs on the given connection, inside its open transaction,
// and throws DbError.
#pragma once

#include "data/db_backend.h"

namespace orvalis {

// Creates the table, its index and its triggers when any of them is
// missing (a database of an older version) and then fills the table from
// the current-record markers, which must be right (ensure_current_marks
// runs first). A no-op when everything is there.
void ensure_patient_summaries(CompatConnection& conn);

// Rewrites every row of the table from the current-record markers.
void fill_patient_summaries(CompatConnection& conn);

}  // namespace orvalis
