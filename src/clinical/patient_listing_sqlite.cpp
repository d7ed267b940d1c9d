#include "clinical/patient_listing_sqlite.h"

#include <algorithm>
#include <memory>

#include "data/clinical_db.h"

namespace orvalis::listado_sqlite {
namespace {

// On SQLite every form that joins a grouped pass with a per-patient lookup
// pays one index probe per patient, which on 100 000 patients costs several
// times more than reading their rows, and a window function more still.
// Search therefore starts with one ordered pass over the current-record
// index, newest record of each patient first, so that the current record is
// the first row of each patient's run; the other rows are skipped after one
// comparison of the name. That gives the current records' ids, and how many
// records the scope holds (see patient_records.cpp for what search does
// with them).

// A statement run on the driver's own handle, so that rows can be read
// column by column and skipped without building a ResultRow. Read-only, so
// it needs no transaction of its own. Finalized on destruction.
class SentenciaSqlite {
 public:
  // `params` hold text, whole numbers or null. Throws DbError.
  SentenciaSqlite(sqlite3* db, const std::string& sql, const DbParams& params) : db_(db) {
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st_, nullptr) !=
        SQLITE_OK) {
      fail();
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int n = static_cast<int>(i) + 1;
      const DbValue& v = params[i];
      const int rc = v.is_null() ? sqlite3_bind_null(st_, n)
                     : v.is_int()
                         ? sqlite3_bind_int64(st_, n, v.as_int())
                         : sqlite3_bind_text64(st_, n, v.as_text().data(), v.as_text().size(),
                                               SQLITE_TRANSIENT, SQLITE_UTF8);
      if (rc != SQLITE_OK) fail();
    }
  }
  SentenciaSqlite(const SentenciaSqlite&) = delete;
  SentenciaSqlite& operator=(const SentenciaSqlite&) = delete;
  ~SentenciaSqlite() { sqlite3_finalize(st_); }

  // Moves to the next row; false when there is none.
  bool next() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail();
    return false;
  }

  // The column's bytes (text or blob) and storage class, without a copy;
  // valid until the next step.
  std::string_view bytes(int i) const {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, i));
    return {p == nullptr ? "" : p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i))};
  }
  int type(int i) const { return sqlite3_column_type(st_, i); }

  // The column as the layer's cursors give it.
  DbValue value(int i) const {
    switch (type(i)) {
      case SQLITE_INTEGER:
        return DbValue(static_cast<std::int64_t>(sqlite3_column_int64(st_, i)));
      case SQLITE_FLOAT:
        return DbValue(sqlite3_column_double(st_, i));
      case SQLITE_TEXT:
        return DbValue(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st_, i)),
                                        static_cast<std::size_t>(sqlite3_column_bytes(st_, i))));
      case SQLITE_BLOB: {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, i));
        return DbValue(p == nullptr ? DbBytes{} : DbBytes(p, p + sqlite3_column_bytes(st_, i)));
      }
      default:
        return DbValue();
    }
  }

 private:
  [[noreturn]] void fail() const {
    const int code = sqlite3_extended_errcode(db_);
    const std::string message = sqlite3_errmsg(db_);
    if ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED) {
      throw DbBusyError(Backend::kSqlite, "SQLITE_BUSY", message);
    }
    throw DbError(Backend::kSqlite, "SQLITE_ERROR", message);
  }

  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// Runs a statement whose rows come grouped by patient, newest record first
// within each group, with the patient's name in column `columna`; calls
// `actual` on the first row of each group, the patient's current record.
// Names are equal when their storage class and bytes are, as under the
// column's BINARY collation.
// Stops early when `parar(rows read so far)` is true after a row. Gives the
// number of rows read.
template <typename Actual, typename Parar>
std::size_t por_paciente(SentenciaSqlite& st, int columna, Actual&& actual, Parar&& parar) {
  std::string anterior;
  int tipo_anterior = SQLITE_NULL;  // before the first row: a name is never null
  std::size_t filas = 0;
  while (!parar(filas) && st.next()) {
    ++filas;
    const int tipo = st.type(columna);
    const std::string_view nombre = st.bytes(columna);
    if (tipo == tipo_anterior && nombre == anterior) continue;
    tipo_anterior = tipo;
    anterior.assign(nombre);
    actual();
  }
  return filas;
}

}  // namespace

// Every statement of the operation from here on reads one snapshot, so that
// no record written in between can be taken for the current one: a deferred
// transaction, which the layer's commit or rollback ends like its own.
void una_instantanea(sqlite3* db) {
  if (sqlite3_get_autocommit(db) != 0) SentenciaSqlite(db, "BEGIN", {}).next();
}

// `todos`: every id is needed, whatever the share of current records.
Actuales actuales(sqlite3* db, const std::string& scope, const DbParams& params, bool todos) {
  SentenciaSqlite st(db,
                     "SELECT nombre, id FROM historia_clinica WHERE 1 = 1" + scope +
                         " ORDER BY nombre DESC, fecha_registro DESC, id DESC",
                     params);
  Actuales a;
  // Unless `todos`, once the first thousand records show that most are
  // current ones the rest of the pass is not read: casi_todos() already
  // holds, and the caller's path for it needs no ids (either path gives the
  // same result).
  a.registros = por_paciente(
      st, 0, [&] { a.ids.push_back(st.value(1).as_int()); },
      [&](std::size_t filas) { return !todos && filas == 1000 && a.ids.size() * 4 > filas; });
  return a;
}

}  // namespace orvalis::listado_sqlite
