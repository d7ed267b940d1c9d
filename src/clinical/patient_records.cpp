// Patient and consultation records of `historia_clinica`, and the download
// log `auditoria_descargas`.

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "clinical/historia_campos.h"
#include "clinical/patient_records.h"
#include "data/parallel_rows.h"
#include "data/patient_search_rows.h"
#include "data/shared_snapshot_reads.h"
#include "shell/local_clock.h"
#include "shell/search_folding.h"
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

// The searched fields, in rank order: the folded forms of nombre, nro_id,
// contacto and email, compared with the folded search text.
constexpr auto& kCamposBusqueda = kCamposBusquedaPlegados;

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

// The summary's columns read straight from the current records.
constexpr char kColumnasResumenActual[] =
    "nombre, nro_id, fecha_nac, sexo, contacto, email, direccion, contacto_familiar, "
    "num_afiliado, fecha_registro AS ultima_consulta";
constexpr char kColumnasResumenTabla[] =
    "nombre, nro_id, fecha_nac, sexo, contacto, email, direccion, contacto_familiar, "
    "num_afiliado, ultima_consulta";

// The current records of the patients in scope that are in state `estado`,
// as the FROM and WHERE clauses of a statement and their parameters, with
// the summary's columns under their own names: for a doctor the records
// marked by the schema's triggers (see ClinicalDb::ensure_current_marks),
// read through the partial indexes on the markers; for an administrator
// the names' summary rows (data/patient_summaries.h), narrow and kept in
// name order.
struct SeleccionActual {
  std::string from_where;
  DbParams params;
  std::string columnas;       // the summary's, under their own names
  std::string columnas_fila;  // FilaPaciente's, likewise
};

SeleccionActual seleccion_actual(const std::optional<std::string>& usuario, bool is_admin,
                                 std::string_view estado) {
  if (is_admin) {
    return {" FROM resumen_pacientes WHERE estado = ?",
            {estado},
            kColumnasResumenTabla,
            "nombre, nro_id, contacto, email, ultima_consulta"};
  }
  // A null owner compares as unknown: no doctor's patient.
  return {" FROM historia_clinica WHERE usuario = ? AND es_actual = 1 AND estado = ?",
          {DbValue(usuario), estado},
          kColumnasResumenActual,
          "nombre, nro_id, contacto, email, fecha_registro AS ultima_consulta"};
}

// Cell `i` of a row: its text, or nullopt for null.
std::optional<std::string> celda(CompatCursor::TextCells cells, std::size_t i) {
  return cells[i] ? std::optional<std::string>(*cells[i]) : std::nullopt;
}

// FilaPaciente from a row of its five columns.
PatientRecords::FilaPaciente fila_de(CompatCursor::TextCells cells) {
  return {celda(cells, 0), celda(cells, 1), celda(cells, 2), celda(cells, 3), celda(cells, 4)};
}

// The whole list in scope on `conn`, by name, in `columnas`; with `desde`
// only the names from it on, with `hasta` only those before it.
CompatCursor lista_entera(CompatConnection& conn, const SeleccionActual& a,
                          const std::string& columnas, const std::string* desde = nullptr,
                          const std::string* hasta = nullptr) {
  std::string sql = "SELECT " + columnas + a.from_where;
  DbParams params = a.params;
  if (desde != nullptr) {
    sql += " AND nombre >= ?";
    params.emplace_back(*desde);
  }
  if (hasta != nullptr) {
    sql += " AND nombre < ?";
    params.emplace_back(*hasta);
  }
  return conn.execute(sql + " ORDER BY nombre", params);
}

// The list in scope read on `conn`: with `cuantos` its length (a count)
// and the page from `desde`, else the whole list (its length left 0).
// `leer(cursor)` takes the rows, with the summary's columns or, with
// `de_fila`, FilaPaciente's. For a doctor a page's ids come from the index
// alone, then only their rows are read; an administrator's summary rows
// are the page itself.
template <typename Leer>
std::int64_t leer_lista(CompatConnection& conn, const std::optional<std::string>& usuario,
                        bool is_admin, std::string_view estado, std::int64_t desde,
                        std::optional<std::int64_t> cuantos, bool de_fila, Leer&& leer) {
  SeleccionActual a = seleccion_actual(usuario, is_admin, estado);
  const std::string& columnas = de_fila ? a.columnas_fila : a.columnas;
  sin_jit(conn);
  if (!cuantos) {
    CompatCursor cur = lista_entera(conn, a, columnas);
    leer(cur);
    return 0;
  }
  std::int64_t total = 0;
  CompatCursor cuenta = conn.execute("SELECT COUNT(*)" + a.from_where, a.params);
  if (auto fila = cuenta.fetchone()) total = (*fila)[0].int_or(0);
  if (desde >= total || *cuantos == 0) return total;
  a.params.emplace_back(*cuantos);
  a.params.emplace_back(desde);
  CompatCursor cur =
      is_admin
          ? conn.execute("SELECT " + columnas + a.from_where + " ORDER BY nombre LIMIT ? OFFSET ?",
                         a.params)
          : conn.execute("SELECT " + std::string(de_fila ? kColumnasHallazgo : kColumnasResumen) +
                             " FROM (SELECT id, nombre" + a.from_where +
                             " ORDER BY nombre LIMIT ? OFFSET ?) p JOIN historia_clinica h ON "
                             "h.id = p.id ORDER BY p.nombre",
                         a.params);
  leer(cur);
  return total;
}

}  // namespace

namespace {

// An administrator's whole list on PostgreSQL is read in parts at once
// (SharedSnapshotReads) when its summary rows are at least two parts of
// this many; at most kPartesMaximas parts. Below that one statement is as
// fast as the parts' extra connections.
constexpr std::int64_t kFilasPorParte = 16000;
constexpr std::int64_t kPartesMaximas = 6;

// How many parts an administrator's whole list is read in, from the
// summary rows the table's statistics count (ANALYZE and autovacuum keep
// them): 1 for fewer than two parts' worth or a table never analyzed.
std::int64_t partes_de_lista(CompatConnection& conn) {
  CompatCursor cur = conn.execute(
      "SELECT reltuples::bigint FROM pg_class WHERE oid = to_regclass('resumen_pacientes')");
  const auto fila = cur.fetchone();
  return std::clamp<std::int64_t>((fila ? (*fila)[0].int_or(0) : 0) / kFilasPorParte, 1,
                                  kPartesMaximas);
}

// The `partes` - 1 names that split the summary rows into parts of about
// equal length, in order, from the statistics' histogram of nombre; none
// when there is no histogram. The parts need only be in order, not equal:
// the statistics may be old.
std::vector<std::string> limites_de_partes(CompatConnection& conn, std::int64_t partes) {
  CompatCursor cur = conn.execute(
      "SELECT h.b[1 + (cardinality(h.b) - 1) * k / ?] FROM (SELECT "
      "s.histogram_bounds::text::text[] AS b FROM pg_stats s JOIN pg_namespace ns ON ns.nspname "
      "= s.schemaname JOIN pg_class c ON c.relnamespace = ns.oid AND c.relname = s.tablename "
      "WHERE c.oid = to_regclass('resumen_pacientes') AND s.attname = 'nombre' AND NOT "
      "s.inherited) h, generate_series(1, ?) k ORDER BY k",
      {partes, partes - 1});
  std::vector<std::string> limites;
  cur.for_each_text_row([&](CompatCursor::TextCells cells) {
    if (cells[0]) limites.emplace_back(*cells[0]);
  });
  if (limites.size() != static_cast<std::size_t>(partes - 1)) limites.clear();
  return limites;
}

// The listing's rows, `fila(cells)` of each, the summary's columns in
// kColumnasResumenActual's order. An administrator's long list on
// PostgreSQL is read in parts at once, under one snapshot: the same rows
// in the same order as the one statement. `fila` may then run on several
// threads at once.
template <typename Fila>
auto leer_listado(const ClinicalDb& db, const DbTarget& target,
                  const std::optional<std::string>& usuario, bool is_admin, std::string_view estado,
                  Fila&& fila) {
  using Row = std::invoke_result_t<Fila&, CompatCursor::TextCells>;
  std::vector<Row> lista;
  // Declared before the use below so that it waits for its helpers only
  // once the leading connection has closed.
  SharedSnapshotReads lectura(db, target);
  db.get_connection(target, [&](CompatConnection& conn) {
    // Part i: from limites[i - 1] (the first part from the start) up to
    // limites[i], not included (the last part to the end).
    std::vector<std::string> limites;
    if (is_admin && conn.current_backend() == Backend::kPostgresql) {
      SharedSnapshotReads::start_repeatable_read(conn);
      if (const std::int64_t partes = partes_de_lista(conn); partes > 1) {
        lectura.start(conn, static_cast<std::size_t>(partes - 1));
        limites = limites_de_partes(conn, partes);
      }
    }
    const SeleccionActual seleccion = seleccion_actual(usuario, is_admin, estado);
    std::vector<std::vector<Row>> trozos(limites.size() + 1);
    lectura.run(conn, trozos.size(), [&](CompatConnection& c, std::size_t i) {
      std::vector<Row>& trozo = trozos[i];
      trozo.clear();  // a part read again starts over
      sin_jit(c);
      CompatCursor cur =
          lista_entera(c, seleccion, seleccion.columnas, i > 0 ? &limites[i - 1] : nullptr,
                       i < limites.size() ? &limites[i] : nullptr);
      // One connection's rows are built by helpers as they come; parts read
      // at once already keep the processors busy.
      if (trozos.size() == 1) {
        trozo = build_rows_in_parallel(cur, fila);
      } else {
        cur.for_each_text_row([&](CompatCursor::TextCells cells) { trozo.push_back(fila(cells)); });
      }
    });
    lista = std::move(trozos[0]);
    std::size_t n = 0;
    for (const auto& t : trozos) n += t.size();
    lista.reserve(n);
    for (std::size_t i = 1; i < trozos.size(); ++i) {
      std::move(trozos[i].begin(), trozos[i].end(), std::back_inserter(lista));
    }
  });
  return lista;
}

}  // namespace

std::vector<DbRecord> PatientRecords::get_all_pacientes(const DbTarget& target,
                                                        const std::optional<std::string>& usuario,
                                                        bool is_admin,
                                                        std::string_view estado) const {
  static const std::string kClaves[] = {
      "nombre", "nro_id",    "fecha_nac",         "sexo",         "contacto",
      "email",  "direccion", "contacto_familiar", "num_afiliado", "ultima_consulta"};
  return leer_listado(db_, target, usuario, is_admin, estado, [](CompatCursor::TextCells cells) {
    std::vector<DbRecord::Entry> entries;
    entries.reserve(std::size(kClaves));
    for (std::size_t i = 0; i < std::size(kClaves); ++i) {
      entries.emplace_back(kClaves[i], cells[i] ? DbValue(*cells[i]) : DbValue());
    }
    return DbRecord(std::move(entries));
  });
}

std::vector<PatientRecords::ResumenPaciente> PatientRecords::get_resumenes_pacientes(
    const DbTarget& target, const std::optional<std::string>& usuario, bool is_admin,
    std::string_view estado) const {
  return leer_listado(db_, target, usuario, is_admin, estado, [](CompatCursor::TextCells cells) {
    return ResumenPaciente{celda(cells, 0), celda(cells, 1), celda(cells, 2), celda(cells, 3),
                           celda(cells, 4), celda(cells, 5), celda(cells, 6), celda(cells, 7),
                           celda(cells, 8), celda(cells, 9)};
  });
}

PatientRecords::PaginaPacientes PatientRecords::get_pacientes_pagina(
    const DbTarget& target, const std::optional<std::string>& usuario, bool is_admin,
    std::string_view estado, std::int64_t desde, std::int64_t cuantos) const {
  return db_.get_connection(target, [&](CompatConnection& conn) {
    PaginaPacientes pagina;
    pagina.total = leer_lista(conn, usuario, is_admin, estado, non_negative(desde),
                              non_negative(cuantos), /*de_fila=*/false,
                              [&](CompatCursor& cur) { pagina.pacientes = fetch_records(cur); });
    return pagina;
  });
}

PatientRecords::FilasPacientes PatientRecords::get_filas_pacientes(
    const DbTarget& target, const std::optional<std::string>& usuario, bool is_admin,
    std::string_view estado, std::int64_t desde, std::optional<std::int64_t> cuantos) const {
  return db_.get_connection(target, [&](CompatConnection& conn) {
    return get_filas_pacientes(conn, usuario, is_admin, estado, desde, cuantos);
  });
}

PatientRecords::FilasPacientes PatientRecords::get_filas_pacientes(
    CompatConnection& conn, const std::optional<std::string>& usuario, bool is_admin,
    std::string_view estado, std::int64_t desde, std::optional<std::int64_t> cuantos) const {
  FilasPacientes lista;
  if (cuantos) *cuantos = non_negative(*cuantos);
  lista.total = leer_lista(conn, usuario, is_admin, estado, non_negative(desde), cuantos,
                           /*de_fila=*/true, [&](CompatCursor& cur) {
                             cur.for_each_text_row([&](CompatCursor::TextCells cells) {
                               lista.filas.push_back(fila_de(cells));
                             });
                           });
  if (!cuantos) lista.total = static_cast<std::int64_t>(lista.filas.size());
  return lista;
}

namespace {

// ASCII letters of `c` in lower case, everything else as it is: SQLite's
// LIKE compares letters so, and nothing else ignoring case.
char ascii_minuscula(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool empieza_ascii(std::string_view texto, std::string_view buscado) {
  return texto.size() >= buscado.size() &&
         std::equal(buscado.begin(), buscado.end(), texto.begin(),
                    [](char b, char t) { return ascii_minuscula(t) == b; });
}

bool contiene_ascii(std::string_view texto, std::string_view buscado) {
  if (buscado.empty()) return true;
  if (texto.size() < buscado.size()) return false;
  // Only where the first letter is (in either case) is the rest compared.
  const char primera = buscado.front();
  const std::string_view resto = buscado.substr(1);
  const std::size_t ultima = texto.size() - buscado.size();
  for (std::size_t i = 0; i <= ultima; ++i) {
    if (ascii_minuscula(texto[i]) == primera && empieza_ascii(texto.substr(i + 1), resto)) {
      return true;
    }
  }
  return false;
}

// orvalis_hallazgo(buscado, nombre, nro_id, contacto, email), a function of
// the search's own SQLite connection: the rank of the first field that
// starts with `buscado` (0 to 3), 4 when a field only contains it, -1 when
// none does (null fields match nothing). For a `buscado` of ASCII without
// wildcards, in lower case, it answers what the statement's four LIKEs and
// its CASE of four more answer (see coincide and rango), in one call per
// index entry instead of up to eight.
void hallazgo_sqlite(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const auto texto = [&](int i) -> std::optional<std::string_view> {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return std::nullopt;
    // Up to a NUL, where LIKE stops reading too.
    const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    if (t == nullptr) return std::nullopt;
    return std::string_view(t);
  };
  const std::optional<std::string_view> buscado = texto(0);
  int rango = -1;
  for (int i = 1; buscado && i < argc; ++i) {
    const std::optional<std::string_view> campo = texto(i);
    if (!campo) continue;
    if (empieza_ascii(*campo, *buscado)) {
      rango = i - 1;
      break;
    }
    if (rango < 0 && contiene_ascii(*campo, *buscado)) rango = 4;
  }
  sqlite3_result_int(ctx, rango);
}

// True when the folded search text is plain ASCII with no LIKE wildcard,
// which orvalis_hallazgo compares exactly as LIKE does.
bool busqueda_ascii(std::string_view plegada) {
  return std::all_of(plegada.begin(), plegada.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F && c != '%' && c != '_' && ascii_minuscula(c) == c;
  });
}

// The search's statement over the hits' columns and its parameters (see
// search_pacientes), for `conn`; on SQLite, for a plain ASCII text, through
// orvalis_hallazgo, added to `conn` here.
std::pair<std::string, DbParams> busqueda_sql(CompatConnection& conn, std::string_view busqueda,
                                              const std::optional<std::string>& usuario,
                                              bool is_admin, std::string_view estado) {
  // Folded like the stored search columns: case and accents never decide a
  // hit, the same on both backends.
  const std::string plegada = plegar_busqueda(busqueda);
  // Only the marked current records are matched (an administrator's
  // patient is the name across owners): on SQLite the pattern is checked on
  // the entries of a partial index that holds the searched columns and
  // every column a hit returns, so no table row is read; on PostgreSQL on
  // the narrow copies of those records (data/patient_search_rows.h).
  std::string where;
  DbParams params;
  if (is_admin) {
    where = " WHERE h.es_actual_nombre = 1 AND h.estado = ?";
  } else {
    // A null owner compares as unknown: no doctor's patient.
    where = " WHERE h.usuario = ? AND h.es_actual = 1 AND h.estado = ?";
    params.emplace_back(usuario);
  }
  params.emplace_back(estado);
  const Backend b = conn.current_backend();
  const std::string select = "SELECT " + std::string(kColumnasHallazgo) + " FROM " +
                             (b == Backend::kPostgresql ? kTablaHallazgos : "historia_clinica") +
                             " h" + where + " AND ";
  if (b == Backend::kSqlite && busqueda_ascii(plegada) &&
      sqlite3_create_function_v2(conn.sqlite_handle(), "orvalis_hallazgo", 5,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                 &hallazgo_sqlite, nullptr, nullptr, nullptr) == SQLITE_OK) {
    const std::string hallazgo =
        "orvalis_hallazgo(?, h.nombre_plegado, h.nro_id_plegado, h.contacto_plegado, "
        "h.email_plegado)";
    params.emplace_back(plegada);
    params.emplace_back(plegada);
    return {select + hallazgo + " >= 0 ORDER BY " + hallazgo + ", h.nombre", std::move(params)};
  }
  const std::string contiene = "%" + plegada + "%";
  const std::string empieza = plegada + "%";
  for (int i = 0; i < 4; ++i) params.emplace_back(contiene);
  for (int i = 0; i < 4; ++i) params.emplace_back(empieza);
  return {select + coincide(b, "h") + " ORDER BY " + rango(b) + ", h.nombre", std::move(params)};
}

}  // namespace

std::vector<DbRecord> PatientRecords::search_pacientes(const DbTarget& target,
                                                       std::string_view busqueda,
                                                       const std::optional<std::string>& usuario,
                                                       bool is_admin,
                                                       std::string_view estado) const {
  return db_.get_connection(target, [&](CompatConnection& conn) {
    sin_jit(conn);
    auto [sql, params] = busqueda_sql(conn, busqueda, usuario, is_admin, estado);
    CompatCursor cur = conn.execute(sql, params);
    return fetch_records(cur);
  });
}

std::vector<PatientRecords::FilaPaciente> PatientRecords::buscar_filas_pacientes(
    const DbTarget& target, std::string_view busqueda, const std::optional<std::string>& usuario,
    bool is_admin, std::string_view estado) const {
  return db_.get_connection(target, [&](CompatConnection& conn) {
    sin_jit(conn);
    auto [sql, params] = busqueda_sql(conn, busqueda, usuario, is_admin, estado);
    std::vector<FilaPaciente> filas;
    conn.execute(sql, params).for_each_text_row([&](CompatCursor::TextCells cells) {
      filas.push_back(fila_de(cells));
    });
    return filas;
  });
}

std::optional<DbRecord> PatientRecords::get_paciente_info(
    const DbTarget& target, std::string_view nombre,
    const std::optional<std::string>& usuario) const {
  DbParams params;
  const std::string sql = "SELECT " + historia_columnas() + " FROM historia_clinica" +
                          patient_filter(usuario, params, nombre) +
                          " ORDER BY fecha_registro DESC, id DESC LIMIT 1";
  return db_.get_connection(target, [&](CompatConnection& conn) {
    CompatCursor cur = conn.execute(sql, params);
    return fetch_record(cur);
  });
}

std::vector<std::string> PatientRecords::nombres_parecidos(const DbTarget& target,
                                                           std::string_view nombre,
                                                           std::string_view usuario,
                                                           std::int64_t limite) const {
  const std::string plegado = plegar_busqueda(strip(nombre));
  std::vector<std::string> nombres;
  if (plegado.empty()) return nombres;
  // One range of the search index (owner first, the folded name in it).
  const DbParams params = {DbValue(std::string(usuario)), DbValue(plegado), DbValue(limite)};
  return db_.get_connection(target, [&](CompatConnection& conn) {
    CompatCursor cur = conn.execute(
        "SELECT DISTINCT nombre FROM historia_clinica WHERE usuario = ? AND nombre_plegado = ? "
        "ORDER BY nombre LIMIT ?",
        params);
    for (const DbRecord& r : fetch_records(cur)) nombres.push_back(r.get("nombre").text_or(""));
    return nombres;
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
  return consultas_de(db_, target, historia_columnas(), nombre, usuario);
}

namespace {

// The folded search columns of a record whose searched fields are these
// values, bound after the record's other columns.
void agregar_plegados(DbParams& params, const DbValue& nombre, const DbValue& nro_id,
                      const DbValue& contacto, const DbValue& email) {
  for (const DbValue* v : {&nombre, &nro_id, &contacto, &email}) {
    params.push_back(v->is_null() ? DbValue() : DbValue(plegar_busqueda(v->text_or(""))));
  }
}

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
// bound as nombre, then columnas_personales(), then columnas_clinicas(), then
// (after the bookkeeping columns of an insert) the folded search columns.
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
    columnas.insert(columnas.end(), std::begin(kCamposBusquedaPlegados),
                    std::end(kCamposBusquedaPlegados));
    const std::string plegados = asignaciones(kCamposBusquedaPlegados);
    std::string lista, marcas;
    for (std::string_view c : columnas) {
      lista.append(lista.empty() ? "" : ", ").append(c);
      marcas.append(marcas.empty() ? "?" : ", ?");
    }
    return Sentencias{
        "INSERT INTO historia_clinica (" + lista + ") VALUES (" + marcas + ")",
        "UPDATE historia_clinica SET nombre = ?, " + asignaciones(columnas_personales()) + ", " +
            plegados + " WHERE nombre = ? AND usuario = ?",
        "UPDATE historia_clinica SET nombre = ?, " + asignaciones(columnas_personales()) + ", " +
            asignaciones(columnas_clinicas()) + ", " + plegados + " WHERE id = ?"};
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
  agregar_plegados(params, datos["nombre"], nro_id_or_null(datos), or_empty(datos, "contacto"),
                   or_empty(datos, "email"));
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
  agregar_plegados(registros, DbValue(nuevo_nombre), nro_id, or_empty(datos, "contacto"),
                   or_empty(datos, "email"));
  registros.emplace_back(nombre_actual);
  registros.emplace_back(usuario);

  const DbParams turnos{nuevo_nombre,
                        nro_id.is_null() ? DbValue("") : nro_id,
                        or_empty(datos, "contacto"),
                        or_empty(datos, "email"),
                        nombre_actual,
                        usuario};

  const AppointmentWriteScope escritura(db_);  // the patient's appointments follow the name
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
  const AppointmentWriteScope escritura(db_);  // the patient's appointments go too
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
    CompatCursor cur = conn.execute(
        "SELECT " + historia_columnas() + " FROM historia_clinica WHERE id = ?", {consulta_id});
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
  agregar_plegados(params, datos["nombre"], or_empty(datos, "nro_id"), or_empty(datos, "contacto"),
                   or_empty(datos, "email"));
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
  agregar_plegados(params, params.front(), or_empty(datos, "nro_id"), or_empty(datos, "contacto"),
                   or_empty(datos, "email"));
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
