// Patient and consultation records of `historia_clinica`, and the download
// log `auditoria_descargas`.

#include <sqlite3.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "clinical/historia_campos.h"
#include "clinical/patient_records.h"
#include "shell/local_clock.h"
#include "shell/text_util.h"

namespace orvalis {

namespace {

constexpr char kColumnasResumen[] =
    "h.nombre, h.nro_id, h.fecha_nac, h.sexo, h.contacto, h.email, h.direccion, "
    "h.contacto_familiar, h.num_afiliado, h.fecha_registro AS ultima_consulta";

constexpr char kColumnasHallazgo[] =
    "h.nombre, h.nro_id, h.contacto, h.email, h.fecha_registro AS ultima_consulta";

bool given(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

bool is_empty(const DbValue& v) { return v.is_null() || (v.is_text() && v.as_text().empty()); }

// The value under `key`, or empty text when the key is absent.
DbValue or_empty(const DbRecord& datos, std::string_view key) {
  const DbValue* v = datos.find(key);
  return v != nullptr ? *v : DbValue("");
}

// A document number: null when absent or empty.
DbValue nro_id_or_null(const DbRecord& datos) {
  const DbValue* v = datos.find("nro_id");
  return v == nullptr || is_empty(*v) ? DbValue() : *v;
}

void require_identity(const DbRecord& datos) {
  for (const char* campo : {"nombre", "usuario"}) {
    if (!datos.contains(campo)) throw CampoRequeridoError(campo);
  }
}

std::vector<DbRecord> fetch_records(CompatCursor& cur) { return to_records(cur.fetchall()); }

std::optional<DbRecord> fetch_record(CompatCursor& cur) {
  auto row = cur.fetchone();
  if (!row) return std::nullopt;
  return row->to_record();
}

// PostgreSQL: the current record of each patient in scope, as the statement
// text that selects from it under the alias `h`, followed by a WHERE clause
// so callers can append conditions with AND.
//
// Both forms start with one grouped pass over the index (usuario, nombre,
// fecha_registro, id) (for an administrator, whose patient is the name
// alone, over (nombre, fecha_registro, id)), which gives each patient once;
// each patient then reaches its current record by index. The forms are the
// ones the planner runs well, measured at 100 000 records with few and with
// many patients:
//   listing: a LATERAL lookup of the newest record per patient (the planner
//     misjudges a join with the grouped subquery);
//   search: a join on the newest time with an anti-join on a higher id,
//     which lets the planner filter by the pattern first.
struct CurrentSelection {
  std::string sql;
  DbParams params;
};

enum class Uso { kListado, kBusqueda };

// `a` and `b` are records of the same patient: the same name and, for a
// doctor, the same owner.
std::string same_patient(bool is_admin, const std::string& a, const std::string& b) {
  return is_admin ? a + ".nombre = " + b + ".nombre"
                  : a + ".usuario = " + b + ".usuario AND " + a + ".nombre = " + b + ".nombre";
}

CurrentSelection current_records_pg(Uso uso, const std::string& columns,
                                    const std::optional<std::string>& usuario, bool is_admin) {
  auto [scope, params] = ClinicalDb::_scope_filter("x", usuario, is_admin);
  const std::string key = is_admin ? "nombre" : "usuario, nombre";
  const std::string grouped = " FROM historia_clinica x WHERE 1 = 1" + scope + " GROUP BY " + key;
  std::string sql = "SELECT " + columns + " FROM (SELECT " + key;
  if (uso == Uso::kListado) {
    sql += grouped + ") m CROSS JOIN LATERAL (SELECT * FROM historia_clinica c WHERE " +
           same_patient(is_admin, "c", "m") +
           " ORDER BY c.fecha_registro DESC, c.id DESC LIMIT 1) h WHERE 1 = 1";
  } else {
    sql += ", MAX(fecha_registro) AS ultima" + grouped + ") m JOIN historia_clinica h ON " +
           same_patient(is_admin, "h", "m") +
           " AND h.fecha_registro = m.ultima WHERE NOT EXISTS (SELECT 1 FROM historia_clinica d "
           "WHERE " +
           same_patient(is_admin, "d", "h") +
           " AND d.fecha_registro = h.fecha_registro AND d.id > h.id)";
  }
  return {std::move(sql), std::move(params)};
}

// ---- SQLite ------------------------------------------------------------------
//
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
//     by an older record only drops out. The administrator's listing reads
//     by id in every case: no index holds the summary in name order across
//     owners.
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
// when its state is `estado`, which, as in SQL, only text equals. True when
// it did.
bool agregar_resumen(const SentenciaSqlite& st, std::string_view estado,
                     std::vector<DbRecord>& lista) {
  if (st.type(0) != SQLITE_TEXT || st.bytes(0) != estado) return false;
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

// Every statement of the operation from here on reads one snapshot, so that
// no record written in between can be taken for the current one: a deferred
// transaction, which the layer's commit or rollback ends like its own.
void una_instantanea(sqlite3* db) {
  if (sqlite3_get_autocommit(db) != 0) SentenciaSqlite(db, "BEGIN", {}).next();
}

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

std::vector<DbRecord> listado_sqlite(CompatConnection& conn,
                                     const std::optional<std::string>& usuario, bool is_admin,
                                     std::string_view estado) {
  sqlite3* db = conn.sqlite_handle();
  una_instantanea(db);
  auto [scope, params] = ClinicalDb::_scope_filter("", usuario, is_admin);
  const std::string orden = " ORDER BY nombre DESC, fecha_registro DESC, id DESC";
  // The administrator's listing always reads by id.
  const Actuales a = actuales(db, scope, params, is_admin);

  std::vector<DbRecord> lista;
  if (!is_admin && a.casi_todos()) {
    // Most records are current ones: reading them by id would visit nearly
    // every table row in name order, while idx_hc_paciente_resumen holds
    // every column listed, in the same order.
    SentenciaSqlite resumen(db,
                            std::string("SELECT ") + kColumnasListadoSqlite +
                                " FROM historia_clinica WHERE 1 = 1" + scope + orden,
                            params);
    por_paciente(resumen, 1, [&] { agregar_resumen(resumen, estado, lista); });
  } else {
    lista = resumenes_por_id(db, a.json(), estado);
  }
  // Names came in descending order.
  std::reverse(lista.begin(), lista.end());
  return lista;
}

// PostgreSQL compiles a statement whose estimated cost passes jit_above_cost
// to machine code first; for these statements on a large history that took
// about a second, far longer than running them. The setting ends with the
// transaction.
void sin_jit(CompatConnection& conn) {
  if (conn.current_backend() == Backend::kPostgresql) conn.execute("SET LOCAL jit = off");
}

// "<alias>.<column> LIKE ?" with backslash kept literal on PostgreSQL, whose
// LIKE otherwise treats it as an escape (and fails on a trailing one);
// SQLite's LIKE has no escape character unless one is named.
std::string like(Backend backend, std::string_view alias, std::string_view column) {
  std::string s(alias);
  s += ".";
  s.append(column);
  s += " LIKE ?";
  if (backend == Backend::kPostgresql) s += " ESCAPE ''";
  return s;
}

// The searched fields, in rank order.
constexpr std::string_view kCamposBusqueda[] = {"nombre", "nro_id", "contacto", "email"};

// "(<alias>.nombre LIKE ? OR ...)" over the searched fields: four parameters.
std::string coincide(Backend backend, std::string_view alias) {
  std::string s = "(";
  for (std::string_view campo : kCamposBusqueda) {
    if (s.size() > 1) s += " OR ";
    s += like(backend, alias, campo);
  }
  return s + ")";
}

// The rank of a hit `h`: the first searched field that matches the
// prefix-pattern (0 to 3), else 4; four parameters.
std::string rango(Backend backend) {
  std::string s = "CASE";
  int n = 0;
  for (std::string_view campo : kCamposBusqueda) {
    s += " WHEN " + like(backend, "h", campo) + " THEN " + std::to_string(n++);
  }
  return s + " ELSE 4 END";
}

// The search statement on SQLite: the candidates, then each one's current
// record, checked again. Parameters: the scope, the contains-pattern four
// times, the state, the contains-pattern four times, the prefix-pattern four
// times.
std::string busqueda_sqlite(const std::string& scope, bool is_admin) {
  const Backend b = Backend::kSqlite;
  // For an administrator "+" keeps the planner from reading the candidates
  // in name order through idx_nombre, which would fetch every table row; it
  // scans idx_hc_paciente_resumen instead and sorts only the matches.
  const std::string key = is_admin ? "+x.nombre AS nombre" : "x.usuario, x.nombre";
  return "SELECT " + std::string(kColumnasHallazgo) + " FROM (SELECT DISTINCT " + key +
         " FROM historia_clinica x WHERE 1 = 1" + scope + " AND " + coincide(b, "x") +
         ") c JOIN historia_clinica h ON h.id = (SELECT d.id FROM historia_clinica d WHERE " +
         same_patient(is_admin, "d", "c") +
         " ORDER BY d.fecha_registro DESC, d.id DESC LIMIT 1) WHERE h.estado = ? AND " +
         coincide(b, "h") + " ORDER BY " + rango(b) + ", h.nombre";
}

// Restriction to one patient: the name, and the owner when given.
std::string patient_filter(const std::optional<std::string>& usuario, DbParams& params,
                           std::string_view nombre) {
  params.emplace_back(nombre);
  std::string where = " WHERE nombre = ?";
  if (given(usuario)) {
    where += " AND usuario = ?";
    params.emplace_back(*usuario);
  }
  return where;
}

std::int64_t non_negative(std::int64_t n) { return std::max<std::int64_t>(n, 0); }

}  // namespace

std::vector<DbRecord> PatientRecords::get_all_pacientes(const DbTarget& target,
                                                        const std::optional<std::string>& usuario,
                                                        bool is_admin,
                                                        std::string_view estado) const {
  return db_.get_connection(target, [&](CompatConnection& conn) {
    if (conn.current_backend() == Backend::kSqlite) {
      return listado_sqlite(conn, usuario, is_admin, estado);
    }
    sin_jit(conn);
    CurrentSelection q = current_records_pg(Uso::kListado, kColumnasResumen, usuario, is_admin);
    q.sql += " AND h.estado = ? ORDER BY h.nombre";
    q.params.emplace_back(estado);
    CompatCursor cur = conn.execute(q.sql, q.params);
    return fetch_records(cur);
  });
}

std::vector<DbRecord> PatientRecords::search_pacientes(const DbTarget& target,
                                                       std::string_view busqueda,
                                                       const std::optional<std::string>& usuario,
                                                       bool is_admin,
                                                       std::string_view estado) const {
  const std::string contiene = "%" + std::string(busqueda) + "%";
  const std::string empieza = std::string(busqueda) + "%";
  return db_.get_connection(target, [&](CompatConnection& conn) {
    const Backend b = conn.current_backend();
    CurrentSelection q;
    if (b == Backend::kSqlite) {
      sqlite3* db = conn.sqlite_handle();
      una_instantanea(db);
      auto [scope, params] = ClinicalDb::_scope_filter("", usuario, is_admin);
      const Actuales a = actuales(db, scope, params, false);
      if (a.casi_todos()) {
        std::tie(scope, params) = ClinicalDb::_scope_filter("x", usuario, is_admin);
        q.sql = busqueda_sqlite(scope, is_admin);
        q.params = std::move(params);
        for (int i = 0; i < 4; ++i) q.params.emplace_back(contiene);
      } else {
        // Few patients with long histories: the pattern is checked on the
        // current records alone.
        q.sql = "SELECT " + std::string(kColumnasHallazgo) +
                " FROM json_each(?) j CROSS JOIN historia_clinica h ON h.id = j.value "
                "WHERE h.estado = ? AND " +
                coincide(b, "h") + " ORDER BY " + rango(b) + ", h.nombre";
        q.params = {a.json()};
      }
    } else {
      sin_jit(conn);
      q = current_records_pg(Uso::kBusqueda, kColumnasHallazgo, usuario, is_admin);
      q.sql += " AND h.estado = ? AND " + coincide(b, "h") + " ORDER BY " + rango(b) + ", h.nombre";
    }
    q.params.emplace_back(estado);
    for (int i = 0; i < 4; ++i) q.params.emplace_back(contiene);
    for (int i = 0; i < 4; ++i) q.params.emplace_back(empieza);
    CompatCursor cur = conn.execute(q.sql, q.params);
    return fetch_records(cur);
  });
}

std::optional<DbRecord> PatientRecords::get_paciente_info(
    const DbTarget& target, std::string_view nombre,
    const std::optional<std::string>& usuario) const {
  DbParams params;
  const std::string sql = "SELECT * FROM historia_clinica" +
                          patient_filter(usuario, params, nombre) +
                          " ORDER BY fecha_registro DESC, id DESC LIMIT 1";
  return db_.get_connection(target, [&](CompatConnection& conn) {
    CompatCursor cur = conn.execute(sql, params);
    return fetch_record(cur);
  });
}

namespace {

// The patient's consultation records, newest first, with `columns`.
std::vector<DbRecord> consultas_de(const ClinicalDb& db, const DbTarget& target,
                                   std::string_view columns, std::string_view nombre,
                                   const std::optional<std::string>& usuario) {
  DbParams params;
  const std::string sql = "SELECT " + std::string(columns) + " FROM historia_clinica" +
                          patient_filter(usuario, params, nombre) +
                          " AND (es_solo_paciente = 0 OR es_solo_paciente IS NULL)"
                          " ORDER BY fecha_registro DESC, id DESC";
  return db.get_connection(target, [&](CompatConnection& conn) {
    CompatCursor cur = conn.execute(sql, params);
    return fetch_records(cur);
  });
}

}  // namespace

std::vector<DbRecord> PatientRecords::get_consultas_paciente(
    const DbTarget& target, std::string_view nombre,
    const std::optional<std::string>& usuario) const {
  return consultas_de(db_, target, "id, fecha_registro, diagnostico, motivo", nombre, usuario);
}

std::vector<DbRecord> PatientRecords::get_consultas_completas_paciente(
    const DbTarget& target, std::string_view nombre,
    const std::optional<std::string>& usuario) const {
  return consultas_de(db_, target, "*", nombre, usuario);
}

namespace {

// "a = ?, b = ?" over `columnas`.
std::string asignaciones(std::span<const std::string_view> columnas) {
  std::string out;
  for (std::string_view c : columnas) {
    if (!out.empty()) out += ", ";
    out.append(c).append(" = ?");
  }
  return out;
}

// The record statements, built once from the field table; their values are
// bound as nombre, then columnas_personales(), then columnas_clinicas().
struct Sentencias {
  std::string insertar;    // every edited column and the bookkeeping ones
  std::string personales;  // the personal data of every record of a patient
  std::string consulta;    // the personal data and clinical fields of one record
};

const Sentencias& sentencias() {
  static const Sentencias s = [] {
    std::vector<std::string_view> columnas{"nombre"};
    columnas.insert(columnas.end(), columnas_personales().begin(), columnas_personales().end());
    columnas.insert(columnas.end(), columnas_clinicas().begin(), columnas_clinicas().end());
    for (const char* c : {"estudios_path", "es_solo_paciente", "fecha_registro", "usuario"}) {
      columnas.emplace_back(c);
    }
    std::string lista, marcas;
    for (std::string_view c : columnas) {
      lista.append(lista.empty() ? "" : ", ").append(c);
      marcas.append(marcas.empty() ? "?" : ", ?");
    }
    return Sentencias{"INSERT INTO historia_clinica (" + lista + ") VALUES (" + marcas + ")",
                      "UPDATE historia_clinica SET nombre = ?, " +
                          asignaciones(columnas_personales()) + " WHERE nombre = ? AND usuario = ?",
                      "UPDATE historia_clinica SET nombre = ?, " +
                          asignaciones(columnas_personales()) + ", " +
                          asignaciones(columnas_clinicas()) + " WHERE id = ?"};
  }();
  return s;
}

}  // namespace

std::optional<std::int64_t> PatientRecords::crear_paciente(const DbTarget& target,
                                                           DbRecord& datos) const {
  require_identity(datos);
  datos.set("fecha_registro", local_timestamp());
  DbParams params{datos["nombre"]};
  for (std::string_view campo : columnas_personales()) {
    params.push_back(campo == "nro_id" ? nro_id_or_null(datos) : or_empty(datos, campo));
  }
  for (std::size_t i = 0; i < columnas_clinicas().size(); ++i) params.emplace_back("");
  params.emplace_back("");  // estudios_path
  params.emplace_back(1);   // es_solo_paciente
  params.push_back(datos["fecha_registro"]);
  params.push_back(datos["usuario"]);
  return db_.get_connection(target, [&](CompatConnection& conn) {
    CompatCursor cur = conn.cursor();
    return ClinicalDb::_insert_and_get_id(cur, sentencias().insertar, params);
  });
}

bool PatientRecords::actualizar_paciente(const DbTarget& target, std::string_view nombre_actual,
                                         std::string_view usuario, const DbRecord& datos) const {
  const DbValue* nombre = datos.find("nombre");
  const std::string nuevo_nombre = nombre != nullptr ? strip(nombre->text_or("")) : std::string();
  const DbValue nro_id = nro_id_or_null(datos);

  DbParams registros{nuevo_nombre};
  for (std::string_view campo : columnas_personales()) {
    registros.push_back(campo == "nro_id" ? nro_id : or_empty(datos, campo));
  }
  registros.emplace_back(nombre_actual);
  registros.emplace_back(usuario);

  const DbParams turnos{nuevo_nombre,
                        nro_id.is_null() ? DbValue("") : nro_id,
                        or_empty(datos, "contacto"),
                        or_empty(datos, "email"),
                        nombre_actual,
                        usuario};

  return db_.get_connection(target, [&](CompatConnection& conn) {
    conn.execute(sentencias().personales, registros);
    conn.execute(
        "UPDATE turnos SET paciente_nombre = ?, paciente_dni = ?, paciente_telefono = ?, "
        "paciente_email = ?, updated_at = CURRENT_TIMESTAMP "
        "WHERE paciente_nombre = ? AND medico = ?",
        turnos);
    return true;
  });
}

PatientRecords::EliminacionPaciente PatientRecords::eliminar_paciente(
    const DbTarget& target, std::string_view nombre, std::string_view usuario) const {
  return db_.get_connection(target, [&](CompatConnection& conn) {
    EliminacionPaciente r;
    r.turnos =
        non_negative(conn.execute("DELETE FROM turnos WHERE paciente_nombre = ? AND medico = ?",
                                  {nombre, usuario})
                         .rowcount());
    r.registros =
        non_negative(conn.execute("DELETE FROM historia_clinica WHERE nombre = ? AND usuario = ?",
                                  {nombre, usuario})
                         .rowcount());
    r.eliminado = r.registros > 0;
    return r;
  });
}

std::optional<DbRecord> PatientRecords::get_consulta_by_id(const DbTarget& target,
                                                           std::int64_t consulta_id) const {
  return db_.get_connection(target, [&](CompatConnection& conn) {
    CompatCursor cur = conn.execute("SELECT * FROM historia_clinica WHERE id = ?", {consulta_id});
    return fetch_record(cur);
  });
}

std::optional<std::int64_t> PatientRecords::crear_consulta(const DbTarget& target,
                                                           DbRecord& datos) const {
  require_identity(datos);
  datos.set("fecha_registro", local_timestamp());
  DbParams params{datos["nombre"]};
  for (std::string_view campo : columnas_personales()) params.push_back(or_empty(datos, campo));
  for (std::string_view campo : columnas_clinicas()) params.push_back(or_empty(datos, campo));
  params.emplace_back();   // estudios_path: none until a study is attached
  params.emplace_back(0);  // es_solo_paciente
  params.push_back(datos["fecha_registro"]);
  params.push_back(datos["usuario"]);
  return db_.get_connection(target, [&](CompatConnection& conn) {
    CompatCursor cur = conn.cursor();
    return ClinicalDb::_insert_and_get_id(cur, sentencias().insertar, params);
  });
}

bool PatientRecords::actualizar_consulta(const DbTarget& target, std::int64_t consulta_id,
                                         const DbRecord& datos) const {
  DbParams params{datos.get("nombre")};
  for (std::string_view campo : columnas_personales()) params.push_back(or_empty(datos, campo));
  for (std::string_view campo : columnas_clinicas()) params.push_back(or_empty(datos, campo));
  params.emplace_back(consulta_id);
  return db_.get_connection(target, [&](CompatConnection& conn) {
    return conn.execute(sentencias().consulta, params).rowcount() > 0;
  });
}

bool PatientRecords::eliminar_consulta(const DbTarget& target, std::int64_t consulta_id) const {
  return db_.get_connection(target, [&](CompatConnection& conn) {
    return conn.execute("DELETE FROM historia_clinica WHERE id = ?", {consulta_id}).rowcount() > 0;
  });
}

std::int64_t PatientRecords::archivar_paciente(const DbTarget& target, std::string_view nombre,
                                               std::string_view usuario) const {
  return db_.get_connection(target, [&](CompatConnection& conn) {
    return conn
        .execute(
            "UPDATE historia_clinica SET estado = 'exportado' WHERE nombre = ? AND usuario = ?",
            {nombre, usuario})
        .rowcount();
  });
}

bool PatientRecords::actualizar_estudios(const DbTarget& target, std::int64_t consulta_id,
                                         std::string_view estudios_path) const {
  return db_.get_connection(target, [&](CompatConnection& conn) {
    return conn.execute("UPDATE historia_clinica SET estudios_path = ? WHERE id = ?",
                        {estudios_path, consulta_id})
               .rowcount() > 0;
  });
}

bool PatientRecords::registrar_descarga(const DbTarget& target, std::string_view username,
                                        std::int64_t paciente_id,
                                        std::string_view tipo_documento) const {
  return db_.get_connection(target, [&](CompatConnection& conn) {
    return conn.execute(
                   "INSERT INTO auditoria_descargas (username, paciente_id, tipo_documento) "
                   "VALUES (?, ?, ?)",
                   {username, paciente_id, tipo_documento})
               .rowcount() > 0;
  });
}

std::vector<DbRecord> PatientRecords::get_auditoria_descargas(const DbTarget& target,
                                                              std::int64_t limit) const {
  return db_.get_connection(target, [&](CompatConnection& conn) {
    CompatCursor cur = conn.execute(
        "SELECT a.id, a.username, a.paciente_id, a.tipo_documento, a.fecha_descarga, "
        "h.nombre AS paciente_nombre FROM auditoria_descargas a "
        "LEFT JOIN historia_clinica h ON h.id = a.paciente_id "
        "ORDER BY a.fecha_descarga DESC, a.id DESC LIMIT ?",
        {limit});
    return fetch_records(cur);
  });
}

}  // namespace orvalis
