// Patient search on SQLite: the pass over the current-record index that the
// patient records' search uses on that backend.
// Internal to the clinical records (patient_records.cpp); every function runs
// on the caller's open connection and transaction, and reads through the
// driver's own handle so that rows can be skipped without building them.
//
// Each patient's current record is the newest (fecha_registro, then id) of
// the patient's records; a doctor's patient is (usuario, nombre), an
// administrator's the name across owners. Lists come by nombre in SQLite's
// BINARY order. DbError reaches the caller.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/db_backend.h"

namespace orvalis::listado_sqlite {

// Every later statement of the operation reads one snapshot (a deferred
// transaction, which the layer's commit or rollback ends like its own).
void una_instantanea(sqlite3* db);

// The ids of the current records of the patients in scope, from
// idx_hc_paciente_actual (a doctor) or idx_hc_nombre_actual (an
// administrator, whose patient is the name whoever owns the record) alone.
struct Actuales {
  std::vector<std::int64_t> ids;  // patients by name descending
  std::size_t registros = 0;      // records in scope
  // Most records are their patient's current one.
  bool casi_todos() const { return ids.size() * 4 > registros; }
  // The ids as a JSON array, for json_each.
  std::string json() const {
    std::string s = "[";
    for (std::int64_t id : ids) {
      if (s.size() > 1) s += ',';
      s += std::to_string(id);
    }
    return s + "]";
  }
};

// `todos`: every id is needed, whatever the share of current records;
// otherwise the pass may stop once the first thousand records show that
// most are current ones. `scope` and `params` as ClinicalDb::_scope_filter
// with no alias.
Actuales actuales(sqlite3* db, const std::string& scope, const DbParams& params, bool todos);

}  // namespace orvalis::listado_sqlite
