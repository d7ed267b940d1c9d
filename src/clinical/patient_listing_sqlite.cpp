#include "clinical/patient_listing_sqlite.h"

#include <algorithm>
#include <memory>

#include "data/clinical_db.h"

namespace orvalis::listado_sqlite {
namespace {

// On SQLite every form that joins a grouped pass with a per-patient lookup
// pays one index probe per patient, which on 100 000 patients costs several
// times more than reading their rows, and a window function more still.
// Listing and search therefore start with one ordered pass over the
// current-record index, newest record of each patient first, so that the
// current record is the first row of each patient's run; the other rows
// are skipped after one comparison of the name. That gives the current
// records' ids, and how many records the scope holds. Then:
//   few patients with long histories: one statement reads the current
//     records by id (listing), or checks the pattern and the state on them
//     (search);
//   mostly one record per patient, where reading by id would visit nearly
//     every table row: the doctor's listing makes a second ordered pass
//     over idx_hc_paciente_resumen, which holds every summary column; the
//     search first finds the patients having any record that matches the
//     pattern (a pass over idx_hc_paciente_resumen, which holds the matched
//     columns), then each candidate's current record by index, on which the
//     pattern and the state are checked again, so that a patient matched
//     by an older record only drops out.
// The administrator's patient is the name across owners, and no index holds
// the summary in name order across owners; reading the current records by
// id would visit nearly every table row. The administrator's listing
// therefore merges one ordered pass over idx_hc_paciente_resumen per owner
// (each owner's current record of a name is the first row of its run),
// taking for each name the newest of the owners' current records: the
// summary comes from the index alone. See recorrer_actuales.
// Only listed rows become records.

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

// The listing's columns on SQLite: the state, then a patient summary's
// values in the order of claves_resumen().
constexpr char kColumnasListadoSqlite[] =
    "estado, nombre, nro_id, fecha_nac, sexo, contacto, email, direccion, contacto_familiar, "
    "num_afiliado, fecha_registro";

const std::vector<std::string>& claves_resumen() {
  static const std::vector<std::string> claves = {
      "nombre", "nro_id",    "fecha_nac",         "sexo",         "contacto",
      "email",  "direccion", "contacto_familiar", "num_afiliado", "ultima_consulta"};
  return claves;
}

// Appends the patient summary of the statement's row (kColumnasListadoSqlite)
// when its state is `estado` (any state for nullopt), which, as in SQL,
// only text equals. True when it did.
bool agregar_resumen(const SentenciaSqlite& st, std::optional<std::string_view> estado,
                     std::vector<DbRecord>& lista) {
  if (estado && (st.type(0) != SQLITE_TEXT || st.bytes(0) != *estado)) return false;
  const std::vector<std::string>& claves = claves_resumen();
  std::vector<DbRecord::Entry> entries;
  entries.reserve(claves.size());
  for (std::size_t k = 0; k < claves.size(); ++k) {
    entries.emplace_back(claves[k], st.value(static_cast<int>(k) + 1));
  }
  lista.emplace_back(std::move(entries));
  return true;
}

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

template <typename Actual>
std::size_t por_paciente(SentenciaSqlite& st, int columna, Actual&& actual) {
  return por_paciente(st, columna, actual, [](std::size_t) { return false; });
}

// The rows of the records with these ids (a JSON array), in the array's
// order, as patient summaries when in state `estado`. One statement for all
// of them: a statement per id would cost several times more.
std::vector<DbRecord> resumenes_por_id(sqlite3* db, const std::string& ids,
                                       std::string_view estado) {
  SentenciaSqlite filas(db,
                        std::string("SELECT ") + kColumnasListadoSqlite +
                            ", j.key FROM json_each(?) j CROSS JOIN historia_clinica h "
                            "ON h.id = j.value",
                        {ids});
  std::vector<DbRecord> lista;
  std::vector<std::int64_t> posiciones;
  const int posicion = 11;  // j.key: the place in the array
  while (filas.next()) {
    if (agregar_resumen(filas, estado, lista)) posiciones.push_back(filas.value(posicion).as_int());
  }
  // The join walks the array in order; should a plan ever not, the
  // positions restore it.
  if (!std::is_sorted(posiciones.begin(), posiciones.end())) {
    std::vector<std::size_t> orden(lista.size());
    for (std::size_t i = 0; i < orden.size(); ++i) orden[i] = i;
    std::sort(orden.begin(), orden.end(),
              [&](std::size_t x, std::size_t y) { return posiciones[x] < posiciones[y]; });
    std::vector<DbRecord> ordenada;
    ordenada.reserve(lista.size());
    for (std::size_t i : orden) ordenada.push_back(std::move(lista[i]));
    lista = std::move(ordenada);
  }
  return lista;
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

namespace {

// SQLite's order of storage classes under ORDER BY: null, numbers, text,
// blob.
int rango_tipo(int tipo) {
  switch (tipo) {
    case SQLITE_NULL:
      return 0;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return 1;
    case SQLITE_TEXT:
      return 2;
    default:
      return 3;
  }
}

// Compares two values of text columns as the BINARY collation orders them
// (storage class first, then bytes); <0, 0 or >0.
int comparar(int tipo_a, std::string_view a, int tipo_b, std::string_view b) {
  if (rango_tipo(tipo_a) != rango_tipo(tipo_b)) return rango_tipo(tipo_a) - rango_tipo(tipo_b);
  return a.compare(b);
}

// Columns of the owners' passes: kColumnasListadoSqlite, then the id.
// Passes that need only which records are current read kColumnasActualSqlite
// instead: the same positions, with nulls for the summary's values, so that
// the planner reads the narrow idx_hc_paciente_busqueda rather than the
// summary index, whose rows hold the address and the other personal fields
// (at 2 000 patients with three records each, half the dashboard's time).
constexpr char kColumnasActualSqlite[] =
    "estado, nombre, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, fecha_registro";
constexpr int kColNombre = 1;
constexpr int kColFecha = 10;
constexpr int kColId = 11;

// One owner's records (usuario equal to `dueno`, or null), name descending
// and newest first within a name, from idx_hc_paciente_resumen. The
// statement rests on the first row of the current name, the owner's current
// record of that name, until avanzar().
class PasoDueno {
 public:
  PasoDueno(sqlite3* db, const std::optional<std::string>& dueno, const char* columnas)
      : st_(db,
            std::string("SELECT ") + columnas + ", id FROM historia_clinica WHERE " +
                (dueno ? "usuario = ?" : "usuario IS NULL") +
                " ORDER BY nombre DESC, fecha_registro DESC, id DESC",
            dueno ? DbParams{DbValue(*dueno)} : DbParams{}) {
    avanzar();
  }

  bool hay() const { return hay_; }
  const std::string& nombre() const { return nombre_; }
  int tipo() const { return tipo_; }
  const SentenciaSqlite& fila() const { return st_; }

  // To the first row of the next name.
  void avanzar() {
    while (st_.next()) {
      const int tipo = st_.type(kColNombre);
      const std::string_view nombre = st_.bytes(kColNombre);
      if (tipo == tipo_ && nombre == nombre_) continue;
      tipo_ = tipo;
      nombre_.assign(nombre);
      hay_ = true;
      return;
    }
    hay_ = false;
  }

 private:
  SentenciaSqlite st_;
  bool hay_ = false;
  std::string nombre_;
  int tipo_ = SQLITE_NULL;  // before the first row: a name is never null
};

// True when the row of `a` is a newer record than the row of `b`.
bool mas_nuevo(const SentenciaSqlite& a, const SentenciaSqlite& b) {
  const int c =
      comparar(a.type(kColFecha), a.bytes(kColFecha), b.type(kColFecha), b.bytes(kColFecha));
  if (c != 0) return c > 0;
  return a.value(kColId).as_int() > b.value(kColId).as_int();
}

// The owners of the records: one step down idx_usuario per owner, so a
// clinic with few doctors costs a few index probes, not a pass over every
// record. Null owners are not among them.
std::vector<std::string> duenos(sqlite3* db) {
  SentenciaSqlite st(db,
                     "WITH RECURSIVE u(x) AS (SELECT MIN(usuario) FROM historia_clinica "
                     "UNION ALL SELECT (SELECT MIN(usuario) FROM historia_clinica WHERE usuario > "
                     "u.x) FROM u WHERE u.x IS NOT NULL) SELECT x FROM u WHERE x IS NOT NULL",
                     {});
  std::vector<std::string> out;
  while (st.next()) out.emplace_back(st.bytes(0));
  return out;
}

bool hay_sin_dueno(sqlite3* db) {
  SentenciaSqlite st(db, "SELECT 1 FROM historia_clinica WHERE usuario IS NULL LIMIT 1", {});
  return st.next();
}

// Calls `actual(row)` on the current record of every patient in scope, by
// name descending; the row is `columnas` (kColumnasListadoSqlite or
// kColumnasActualSqlite) plus the id. A doctor's
// patients come from the doctor's own pass; an administrator's from every
// owner's pass merged by name, each name taking the newest of the owners'
// current records of it. The passes read the index only.
template <typename Actual>
void recorrer_actuales(sqlite3* db, const std::optional<std::string>& usuario, bool is_admin,
                       const char* columnas, Actual&& actual) {
  std::vector<std::unique_ptr<PasoDueno>> pasos;
  if (!is_admin) {
    if (!usuario) return;  // compares usuario with null: nothing
    pasos.push_back(std::make_unique<PasoDueno>(db, usuario, columnas));
  } else {
    for (const std::string& d : duenos(db))
      pasos.push_back(std::make_unique<PasoDueno>(db, d, columnas));
    if (hay_sin_dueno(db)) pasos.push_back(std::make_unique<PasoDueno>(db, std::nullopt, columnas));
  }
  while (true) {
    // A clinic has few owners: a linear choice costs less than a heap.
    PasoDueno* mejor = nullptr;
    for (const auto& p : pasos) {
      if (!p->hay()) continue;
      const int c =
          mejor == nullptr ? 1 : comparar(p->tipo(), p->nombre(), mejor->tipo(), mejor->nombre());
      if (c > 0 || (c == 0 && mas_nuevo(p->fila(), mejor->fila()))) mejor = p.get();
    }
    if (mejor == nullptr) return;
    actual(mejor->fila());
    // The other owners' records of the name are older: past them too.
    for (const auto& p : pasos) {
      if (p.get() != mejor && p->hay() && p->tipo() == mejor->tipo() &&
          p->nombre() == mejor->nombre()) {
        p->avanzar();
      }
    }
    mejor->avanzar();
  }
}

bool en_estado(const SentenciaSqlite& fila, std::string_view estado) {
  return fila.type(0) == SQLITE_TEXT && fila.bytes(0) == estado;
}

}  // namespace

std::vector<DbRecord> listado(CompatConnection& conn, const std::optional<std::string>& usuario,
                              bool is_admin, std::string_view estado) {
  sqlite3* db = conn.sqlite_handle();
  una_instantanea(db);
  std::vector<DbRecord> lista;
  if (is_admin) {
    recorrer_actuales(db, usuario, true, kColumnasListadoSqlite,
                      [&](const SentenciaSqlite& fila) { agregar_resumen(fila, estado, lista); });
    std::reverse(lista.begin(), lista.end());  // names came in descending order
    return lista;
  }
  auto [scope, params] = ClinicalDb::_scope_filter("", usuario, is_admin);
  const Actuales a = actuales(db, scope, params, false);
  if (a.casi_todos()) {
    // Most records are current ones: reading them by id would visit nearly
    // every table row in name order, while idx_hc_paciente_resumen holds
    // every column listed, in the same order.
    recorrer_actuales(db, usuario, false, kColumnasListadoSqlite,
                      [&](const SentenciaSqlite& fila) { agregar_resumen(fila, estado, lista); });
  } else {
    lista = resumenes_por_id(db, a.json(), estado);
  }
  std::reverse(lista.begin(), lista.end());
  return lista;
}

std::vector<std::int64_t> ids_listados(CompatConnection& conn,
                                       const std::optional<std::string>& usuario, bool is_admin,
                                       std::string_view estado) {
  sqlite3* db = conn.sqlite_handle();
  una_instantanea(db);
  std::vector<std::int64_t> ids;
  recorrer_actuales(db, usuario, is_admin, kColumnasActualSqlite, [&](const SentenciaSqlite& fila) {
    if (en_estado(fila, estado)) ids.push_back(fila.value(kColId).as_int());
  });
  std::reverse(ids.begin(), ids.end());
  return ids;
}

std::vector<DbRecord> resumenes(CompatConnection& conn, const std::vector<std::int64_t>& ids) {
  Actuales a;
  a.ids = ids;
  // Every record asked for is listed whatever its state: the ids were
  // chosen by state already.
  std::vector<DbRecord> lista;
  SentenciaSqlite filas(conn.sqlite_handle(),
                        std::string("SELECT ") + kColumnasListadoSqlite +
                            " FROM json_each(?) j CROSS JOIN historia_clinica h ON h.id = j.value "
                            "ORDER BY j.key",
                        {a.json()});
  while (filas.next()) agregar_resumen(filas, std::nullopt, lista);
  return lista;
}

}  // namespace orvalis::listado_sqlite
