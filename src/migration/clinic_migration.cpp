/*
 * Copies a clinic from a desktop's SQLite database into PostgreSQL in a way that can be repeated
 * without duplicating rows. migrate_clinic reads from a snapshot, has the target prepared and
 * checked, copies each table in its own transaction, then copies the study files and finally
 * counts the result. The steps, and separate runs, share the ledger table migracion_filas, which
 * pairs a source row's number with its number in the target. It shows which rows are already
 * copied, which target rows came from elsewhere, and how patient numbers in the download log must
 * be translated.
 */
#include "migration/clinic_migration.h"

#include <libpq-fe.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "clinical/study_files.h"
#include "data/clinical_db.h"
#include "data/db_backend.h"
#include "migration/study_file_copy.h"

namespace orvalis {

namespace {

namespace fs = std::filesystem;

// In the order they are copied: the download log's paciente_id is
// translated through the records' numbers, so the records come first.
constexpr std::string_view kTablas[] = {"historia_clinica", "turnos", "auditoria_descargas"};
// These two names must match their entries in kTablas. migrate_clinic compares the table's name
// with kAuditoria to decide whether patient numbers are translated; with a different spelling they
// would be copied as they are.
constexpr std::string_view kAuditoria = "auditoria_descargas";
constexpr std::string_view kHistoria = "historia_clinica";

// Rows per INSERT: a few thousand parameters per statement keep the round
// trips few without nearing PostgreSQL's limit of 65 535 parameters.
constexpr std::int64_t kFilasPorLote = 200;

using IdMap = std::unordered_map<std::int64_t, std::int64_t>;

// A column that both databases have. The name is used in the SELECT on the source and the INSERT
// on the target, and the type selects the conversion in para_columna.
struct Columna {
  std::string nombre;
  std::string tipo;  // the target's information_schema data_type
};

// Everything known about one table before it is copied.
struct PlanTabla {
  std::string tabla;
  std::vector<Columna> columnas;  // copied, the id first
};

// Reads a single number. MAX(id) of an empty table is null and comes back as 0, which run() relies
// on when it computes the highest number.
std::int64_t entero(CompatConnection& conn, std::string_view sql, const DbParams& params = {}) {
  auto row = conn.execute(sql, params).fetchone();
  return row ? (*row)[0].int_or(0) : 0;
}

// Column names reach the statements only when they are plain lower-case
// identifiers; they come from the two databases' catalogs.
bool identificador_simple(std::string_view s) {
  // An empty name is refused as well. The names are put into the SQL without quotes, where
  // PostgreSQL would fold capitals to lower case, and a placeholder cannot stand for a column
  // name.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The primary key allows one entry per source row, so a row cannot be recorded twice for the same
// origin. copiada_en is left out of the inserts and filled by its default.
void crear_tabla_de_filas(CompatConnection& conn) {
  conn.execute(
      "CREATE TABLE IF NOT EXISTS migracion_filas (origen TEXT NOT NULL, tabla TEXT NOT NULL, "
      "id_origen BIGINT NOT NULL, id_destino BIGINT NOT NULL, "
      "copiada_en TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "PRIMARY KEY (origen, tabla, id_origen))");
}

// Limited to the current schema, so a table of the same name in another schema adds no columns. A
// table that does not exist gives an empty list.
std::vector<Columna> columnas_destino(CompatConnection& conn, std::string_view tabla) {
  std::vector<Columna> out;
  CompatCursor cur = conn.execute(
      "SELECT column_name, data_type FROM information_schema.columns "
      "WHERE table_schema = current_schema() AND table_name = ? ORDER BY ordinal_position",
      {tabla});
  while (auto row = cur.fetchone()) out.push_back({(*row)[0].text_or(""), (*row)[1].text_or("")});
  return out;
}

// Rows of the target's table that this origin did not put there.
std::int64_t filas_ajenas(CompatConnection& conn, const std::string& tabla,
                          const std::string& origen) {
  // id_destino is declared NOT NULL, which this query needs: a single null in the list would make
  // NOT IN match no row, and foreign data would be counted as 0.
  return entero(conn,
                "SELECT COUNT(*) FROM " + tabla +
                    " WHERE id NOT IN (SELECT id_destino FROM migracion_filas "
                    "WHERE origen = ? AND tabla = ?)",
                {origen, tabla});
}

// Maps source number to target number for one table, including rows copied by earlier runs. The
// ledger's primary key means that emplace meets no duplicate source number.
IdMap filas_copiadas(CompatConnection& conn, const std::string& tabla, const std::string& origen) {
  IdMap out;
  CompatCursor cur = conn.execute(
      "SELECT id_origen, id_destino FROM migracion_filas WHERE origen = ? AND tabla = ?",
      {origen, tabla});
  while (auto row = cur.fetchone()) out.emplace((*row)[0].as_int(), (*row)[1].as_int());
  return out;
}

// The numbers now present in the target's table, whoever wrote them. CopiaTabla uses them to find
// free numbers and comprobar to find rows deleted since they were copied.
std::unordered_set<std::int64_t> ids_de(CompatConnection& conn, const std::string& tabla) {
  std::unordered_set<std::int64_t> out;
  CompatCursor cur = conn.execute("SELECT id FROM " + tabla);
  while (auto row = cur.fetchone()) out.insert((*row)[0].as_int());
  return out;
}

std::vector<std::int64_t> ids_origen(CompatConnection& origen, const std::string& tabla) {
  std::vector<std::int64_t> out;
  CompatCursor cur = origen.execute("SELECT id FROM " + tabla + " ORDER BY id");
  while (auto row = cur.fetchone()) out.push_back((*row)[0].as_int());
  return out;
}

// SQLite keeps whatever a column was given; PostgreSQL wants the column's
// own type. Texts get numbers as their decimal form, numbers get texts that
// hold a whole number, dates and times get null for an empty text (the
// desktop showed nothing there either). Anything else goes as it is and a
// value the target cannot take fails the table with PostgreSQL's message.
DbValue para_columna(const DbValue& v, const std::string& tipo) {
  // Null is passed on for every type, so the conversions below deal only with real values.
  if (v.is_null()) return v;
  if (tipo == "text") {
    // A SQLite column declared as text can still hold a blob; its bytes are taken unchanged as the
    // text.
    if (v.is_bytes()) return DbValue(std::string(v.as_bytes().begin(), v.as_bytes().end()));
    return v.is_text() ? v : DbValue(v.text_or(""));
  }
  if (tipo == "integer" || tipo == "bigint" || tipo == "smallint") {
    if (v.is_text()) {
      const std::int64_t n = v.int_or(0);
      // The text is converted only if the number prints back exactly the same: "12" becomes 12,
      // while "007" or "12 a" stays text and is left for PostgreSQL to accept or reject.
      if (DbValue(n).text_or("") == v.as_text()) return DbValue(n);
    }
    return v;
  }
  // Matches by prefix, because the catalog's names are long, such as "timestamp without time zone"
  // and "time without time zone".
  if (tipo.starts_with("date") || tipo.starts_with("time")) {
    if (v.is_text() && v.as_text().empty()) return DbValue();
    return v.is_text() ? v : DbValue(v.text_or(""));
  }
  return v;
}

// "1 fila", "3 filas".
std::string filas_texto(std::int64_t n) {
  return std::to_string(n) + (n == 1 ? " fila" : " filas");
}

// Used for both the SELECT and the INSERT, which is what keeps the value at position c of a source
// row under column c of the target.
std::string lista_columnas(const std::vector<Columna>& columnas) {
  std::string out;
  for (const Columna& c : columnas) {
    if (!out.empty()) out += ", ";
    out += c.nombre;
  }
  return out;
}

// "(?, ?, ?), (?, ?, ?)" for `filas` rows of `columnas` values.
std::string marcadores(std::size_t filas, std::size_t columnas) {
  // Builds one group and repeats it. The ledger's insert for 2 rows of 4 values gets "(?, ?, ?,
  // ?), (?, ?, ?, ?)". With no rows the text is empty and would not form a valid INSERT, so
  // callers must have at least one row.
  std::string fila = "(";
  for (std::size_t c = 0; c < columnas; ++c) fila += c == 0 ? "?" : ", ?";
  fila += ")";
  std::string out;
  for (std::size_t f = 0; f < filas; ++f) out += (f == 0 ? "" : ", ") + fila;
  return out;
}

// The copy of one table, in the target connection's open transaction.
class CopiaTabla {
 public:
  // Keeps references and a pointer, so everything passed in must outlive the object. historia is
  // null except for the download log, and that alone turns the translation of paciente_id on.
  CopiaTabla(CompatConnection& origen, CompatConnection& destino, const PlanTabla& plan,
             const MigrationOptions& options, const std::string& origen_id, const IdMap* historia,
             MigrationProgress& progress)
      : origen_(origen),
        destino_(destino),
        plan_(plan),
        options_(options),
        origen_id_(origen_id),
        historia_(historia),
        progress_(progress) {}

  // Locks the table, decides how rows are numbered, then walks the source in batches and hands the
  // rows not yet in the ledger to copiar. An exception leaves the work of this table uncommitted.
  TablaMigrada run() {
    const std::string& tabla = plan_.tabla;
    TablaMigrada out;
    out.tabla = tabla;
    // Other writers wait until this table is committed; readers go on.
    destino_.execute("LOCK TABLE " + tabla + " IN EXCLUSIVE MODE");
    // Read after the lock is taken, so no other writer can change the table between these readings
    // and the inserts.
    copiadas_ = filas_copiadas(destino_, tabla, origen_id_);
    const std::int64_t ajenas = filas_ajenas(destino_, tabla, origen_id_);
    // preparar_destino made this test in an earlier transaction. It is repeated under the lock
    // because rows may have been added in between.
    if (ajenas > 0 && !options_.merge) {
      throw MigrationError("El destino recibió otros datos en " + tabla +
                           " mientras se migraba; use --merge para agregarlos igual");
    }
    // Source numbers are kept only when no foreign row is in the table. The choice is made anew
    // for each table and run, so one table may keep its numbers while another gets new ones.
    out.numeros_propios = propios_ = ajenas == 0;
    if (propios_) {
      ocupados_ = ids_de(destino_, tabla);
      // Numbers the target hands out from now on come after every source
      // number, so they never meet a row copied with its own.
      const std::int64_t mayor = std::max(entero(origen_, "SELECT MAX(id) FROM " + tabla),
                                          entero(destino_, "SELECT MAX(id) FROM " + tabla));
      // Moves the sequence forward, never back. With 120 as the highest number and a sequence at
      // 80 it is set to 120 and the next number is 121; at 150 it stays. When both tables are
      // empty, 0 > 0 is false, so setval is not called with 0, which a sequence starting at 1
      // would refuse.
      destino_.execute(
          "SELECT setval(s::regclass, ?) FROM (SELECT pg_get_serial_sequence(?, 'id') AS s) x "
          "WHERE ? > COALESCE(pg_sequence_last_value(s::regclass), 0)",
          {mayor, tabla, mayor});
    }

    out.en_origen = entero(origen_, "SELECT COUNT(*) FROM " + tabla);
    progress_.begin(tabla, out.en_origen);
    // Ids first, whole rows only for those not copied yet: a later run
    // reads little more than the ids of what it already has.
    const std::string select_ids = "SELECT id FROM " + tabla + " WHERE id > ? ORDER BY id LIMIT ?";
    const std::string select_filas = "SELECT " + lista_columnas(plan_.columnas) + " FROM " + tabla +
                                     " WHERE id >= ? AND id <= ? ORDER BY id";
    std::int64_t desde = 0;
    std::int64_t leidas = 0;
    // Pages by the last number seen and not by an offset. For numbers 1 to 450 the batches end at
    // 200, 400 and 450, and a fourth, empty one ends the loop; gaps in the numbering do no harm.
    for (;;) {
      const std::vector<ResultRow> ids =
          origen_.execute(select_ids, {desde, kFilasPorLote}).fetchall();
      if (ids.empty()) break;
      const std::int64_t primera = ids.front()[0].as_int();
      desde = ids.back()[0].as_int();
      leidas += static_cast<std::int64_t>(ids.size());
      const auto nueva = [&](std::int64_t id) { return copiadas_.count(id) == 0; };
      const auto faltan = std::count_if(ids.begin(), ids.end(),
                                        [&](const ResultRow& r) { return nueva(r[0].as_int()); });
      out.ya_estaban += static_cast<std::int64_t>(ids.size()) - faltan;
      // A batch already copied in full costs just the query for its numbers.
      if (faltan > 0) {
        // The copy is private to this run: the range holds the same rows.
        const std::vector<ResultRow> lote =
            origen_.execute(select_filas, {primera, desde}).fetchall();
        std::vector<const ResultRow*> nuevas;
        for (const ResultRow& r : lote) {
          if (nueva(r[0].as_int())) nuevas.push_back(&r);
        }
        // nuevas points into lote, so copiar has to finish while lote is alive, and it does within
        // this block.
        copiar(nuevas);
        out.copiadas += static_cast<std::int64_t>(nuevas.size());
      }
      // Counts rows looked at, copied or not, so progress reaches the table's total on a repeated
      // run too.
      progress_.advance(leidas);
    }
    progress_.end();
    return out;
  }

 private:
  // Writes one batch in three steps: settle the target numbers, build the values, insert the rows
  // with their ledger entries. It expects a batch that is not empty, which run() ensures.
  void copiar(const std::vector<const ResultRow*>& filas) {
    const std::string& tabla = plan_.tabla;
    // Target numbers: the row's own when kept and free, else the target's.
    std::vector<std::int64_t> ids;
    std::size_t sin_numero = 0;
    for (const ResultRow* r : filas) {
      const std::int64_t id = (*r)[0].as_int();
      // insert both tests the number and claims it. If an earlier merge stored source row 1 as 41
      // and the foreign rows have since gone, source row 41 finds its number taken and gets a new
      // one.
      const bool propio = propios_ && ocupados_.insert(id).second;
      // -1 marks a row still waiting for a number. It cannot be mistaken for a real one, since the
      // paging in run() starts above 0.
      ids.push_back(propio ? id : -1);
      if (!propio) ++sin_numero;
    }
    if (sin_numero > 0) {
      // Draws all missing numbers in one round trip. generate_series gives exactly sin_numero
      // rows, one for each -1, so the fetchone below has a row every time.
      CompatCursor cur = destino_.execute(
          "SELECT nextval(pg_get_serial_sequence(?, 'id')) FROM generate_series(1, ?)",
          {tabla, static_cast<std::int64_t>(sin_numero)});
      for (std::int64_t& id : ids) {
        if (id >= 0) continue;
        auto row = cur.fetchone();
        id = (*row)[0].as_int();
      }
    }

    // Both lists are flat, row after row, in the order marcadores lays out the placeholders: one
    // value per planned column in valores, four per row in filas_mapa.
    DbParams valores;
    DbParams filas_mapa;
    for (std::size_t i = 0; i < filas.size(); ++i) {
      const ResultRow& r = *filas[i];
      for (std::size_t c = 0; c < plan_.columnas.size(); ++c) {
        const Columna& col = plan_.columnas[c];
        // Column 0 is the id, as preparar_destino arranged, and takes the number settled above
        // instead of the source's.
        if (c == 0) {
          valores.emplace_back(ids[i]);
        } else if (historia_ != nullptr && col.nombre == "paciente_id") {
          valores.push_back(paciente(r[c]));
        } else {
          valores.push_back(para_columna(r[c], col.tipo));
        }
      }
      filas_mapa.emplace_back(origen_id_);
      filas_mapa.emplace_back(tabla);
      // The source's own number, which later runs look up to recognise the row.
      filas_mapa.push_back(r[0]);
      filas_mapa.emplace_back(ids[i]);
    }
    try {
      // The rows and their ledger entries go into the same transaction. Rows without entries would
      // count as foreign on the next run and be copied a second time.
      destino_.execute("INSERT INTO " + tabla + " (" + lista_columnas(plan_.columnas) +
                           ") VALUES " + marcadores(filas.size(), plan_.columnas.size()),
                       valores);
      destino_.execute(
          "INSERT INTO migracion_filas (origen, tabla, id_origen, id_destino) VALUES " +
              marcadores(filas.size(), 4),
          filas_mapa);
    } catch (const DbError& e) {
      // Names the first and last source numbers of the batch; the row that failed lies somewhere
      // between them, and PostgreSQL's message is added for the detail.
      throw MigrationError("No se pudo copiar " + tabla + " (filas " +
                           (*filas.front())[0].text_or("") + " a " +
                           (*filas.back())[0].text_or("") + " del origen): " + e.what());
    }
    for (std::size_t i = 0; i < filas.size(); ++i) {
      copiadas_.emplace((*filas[i])[0].as_int(), ids[i]);
    }
  }

  // The record a download entry names, by its number in the target.
  DbValue paciente(const DbValue& v) const {
    // A null stays null. A number with no copied record, for example 7 when the ledger has no
    // entry for record 7, becomes null too, because 7 in the target could be a different patient.
    if (v.is_null()) return v;
    const auto it = historia_->find(v.int_or(-1));
    return it == historia_->end() ? DbValue() : DbValue(it->second);
  }

  CompatConnection& origen_;
  CompatConnection& destino_;
  const PlanTabla& plan_;
  const MigrationOptions& options_;
  const std::string& origen_id_;
  const IdMap* historia_;  // the records' numbers, for the download log only
  MigrationProgress& progress_;
  IdMap copiadas_;
  // Set in run() before the first call of copiar.
  bool propios_ = false;
  // Filled only when numbers are kept; each number that copiar claims is added, so later batches
  // see it as taken.
  std::unordered_set<std::int64_t> ocupados_;
};

// Gives for example «clinica» en servidor:5432. Only the database, host and port are read from the
// connection, so a password in the connection string does not reach the report.
std::string describir_destino(CompatConnection& conn) {
  const PGconn* pg = conn.pg_handle();
  if (pg == nullptr) return "PostgreSQL";
  std::string out = std::string("«") + PQdb(pg) + "»";
  if (const char* host = PQhost(pg); host != nullptr && *host != '\0') {
    out += std::string(" en ") + host;
    if (const char* port = PQport(pg); port != nullptr && *port != '\0')
      out += ":" + std::string(port);
  }
  return out;
}

// The target brought to the full schema, the row ledger made, and the
// refusal decided, in one transaction: a refused target is left as found.
std::vector<PlanTabla> preparar_destino(CompatConnection& origen, const std::string& dsn,
                                        const std::string& origen_id, bool merge,
                                        std::string& descripcion) {
  return get_postgresql_connection(dsn, [&](CompatConnection& conn) {
    descripcion = describir_destino(conn);
    ClinicalDb::ensure_tables(conn);
    ClinicalDb::apply_migrations(conn);
    ClinicalDb::ensure_indexes(conn);
    // Must come before the loop, since filas_ajenas queries this table even on the first run, when
    // it is still empty.
    crear_tabla_de_filas(conn);

    std::vector<PlanTabla> planes;
    std::string ajenas;
    for (const std::string_view t : kTablas) {
      const std::string tabla(t);
      if (const std::int64_t n = filas_ajenas(conn, tabla, origen_id); n > 0) {
        // Collected over all tables before refusing, so the message lists every table with foreign
        // rows and its count.
        ajenas += (ajenas.empty() ? "" : ", ") + tabla + ": " + filas_texto(n);
      }
      CompatCursor cur = origen.cursor();
      std::set<std::string> en_origen = get_existing_columns(cur, tabla);
      PlanTabla plan{tabla, {}};
      for (Columna& c : columnas_destino(conn, tabla)) {
        // erase does two jobs: 0 means the source lacks the column, and the names left in the set
        // after the loop are those the target lacks.
        if (en_origen.erase(c.nombre) == 0) continue;  // left to its default
        if (!identificador_simple(c.nombre)) {
          throw MigrationError("La columna «" + c.nombre + "» de " + tabla +
                               " tiene un nombre inesperado");
        }
        // The id goes to the front wherever the target has it, because copiar treats the first
        // value of each row as its number.
        if (c.nombre == "id") {
          plan.columnas.insert(plan.columnas.begin(), std::move(c));
        } else {
          plan.columnas.push_back(std::move(c));
        }
      }
      // A source column without a counterpart would be lost without notice, so the migration stops
      // here, even with --merge.
      if (!en_origen.empty()) {
        std::string faltan;
        for (const std::string& c : en_origen) faltan += (faltan.empty() ? "" : ", ") + c;
        throw MigrationError("El origen tiene en " + tabla +
                             " columnas que el destino no conoce (" + faltan +
                             "): use un orvalis-migrate de la misma versión que el escritorio");
      }
      planes.push_back(std::move(plan));
    }
    if (!ajenas.empty() && !merge) {
      throw MigrationError(
          "El destino ya tiene datos que no vienen de este origen (" + ajenas +
          "). No se copió nada. Para agregar los datos de este origen a los que ya hay, "
          "vuelva a ejecutar con --merge.");
    }
    return planes;
  });
}

// The distinct names the source's records list, in the order first listed.
std::vector<std::string> estudios_listados(CompatConnection& origen) {
  std::vector<std::string> out;
  std::set<std::string> vistos;
  CompatCursor cur = origen.execute(
      "SELECT estudios_path FROM historia_clinica "
      "WHERE estudios_path IS NOT NULL AND estudios_path <> '' ORDER BY id");
  while (auto row = cur.fetchone()) {
    for (std::string& n : lista_estudios((*row)[0].text_or(""))) {
      // insert makes its own copy of the name, so it can be moved into the result afterwards. A
      // study listed by two records is thus copied and counted once.
      if (vistos.insert(n).second) out.push_back(std::move(n));
    }
  }
  return out;
}

// Each name raises exactly one counter. A file that is missing or unsuitable gives a warning and
// the loop goes on, while a different file under the same name in the target is recorded as an
// error.
void copiar_estudios(const std::vector<std::string>& nombres, StudyFileCopier& copier,
                     MigrationProgress& progress, MigrationReport& report) {
  EstudiosMigrados& e = report.estudios;
  e.listados = static_cast<std::int64_t>(nombres.size());
  progress.begin("estudios", e.listados);
  std::int64_t hechos = 0;
  for (const std::string& nombre : nombres) {
    switch (copier.copiar(nombre)) {
      case EstadoEstudio::kCopiado:
        ++e.copiados;
        break;
      case EstadoEstudio::kYaEstaba:
        ++e.ya_estaban;
        break;
      case EstadoEstudio::kFaltaEnOrigen:
        ++e.faltan_en_origen;
        report.avisos.push_back("El estudio " + nombre +
                                " figura en una consulta pero no está en la carpeta del origen");
        break;
      case EstadoEstudio::kNombreInvalido:
        ++e.nombres_invalidos;
        report.avisos.push_back("Un estudio con un nombre que no es un archivo simple («" + nombre +
                                "») no se copió");
        break;
      case EstadoEstudio::kNoEsArchivo:
        ++e.no_son_archivos;
        report.avisos.push_back("El estudio " + nombre +
                                " del origen no es un archivo común (un enlace u otra cosa): no "
                                "se copió");
        break;
      case EstadoEstudio::kEnConflicto:
        ++e.en_conflicto;
        report.errores.push_back("Ya hay otro archivo llamado " + nombre + " en " +
                                 copier.destino().string() + ": no se reemplazó");
        break;
    }
    progress.advance(++hechos);
  }
  progress.end();
}

// The counts from a fresh connection, after every commit.
void comprobar(CompatConnection& origen, const std::string& dsn, const std::string& origen_id,
               MigrationReport& report) {
  // Classifies each source row by the ledger and by what the table holds now. Of 10 rows with 9 in
  // the ledger, one of those since deleted, 1 counts as not copied, 1 as deleted and 8 as
  // en_destino.
  get_postgresql_connection(dsn, [&](CompatConnection& conn) {
    for (TablaMigrada& t : report.tablas) {
      const IdMap copiadas = filas_copiadas(conn, t.tabla, origen_id);
      const std::unordered_set<std::int64_t> presentes = ids_de(conn, t.tabla);
      std::int64_t sin_copiar = 0;
      std::int64_t borradas = 0;
      const std::vector<std::int64_t> ids = ids_origen(origen, t.tabla);
      for (const std::int64_t id : ids) {
        const auto it = copiadas.find(id);
        if (it == copiadas.end()) {
          // Not in the ledger means never copied, which is an error. A row copied and later
          // deleted in the target is only a warning, since its ledger entry also keeps run() from
          // bringing it back.
          ++sin_copiar;
        } else if (presentes.count(it->second) == 0) {
          ++borradas;
        } else {
          ++t.en_destino;
        }
      }
      if (sin_copiar > 0) {
        report.errores.push_back(t.tabla + ": " + std::to_string(sin_copiar) + " de " +
                                 std::to_string(ids.size()) +
                                 " filas del origen no llegaron al destino");
      }
      if (borradas > 0) {
        report.avisos.push_back(t.tabla + ": " + std::to_string(borradas) +
                                " filas copiadas antes ya no están en el destino (se borraron "
                                "allí); no se vuelven a copiar");
      }
    }
  });
}

}  // namespace

MigrationReport migrate_clinic(const MigrationOptions& options, MigrationProgress& progress) {
  // Declared outside the connection's callback so that the snapshot exists for as long as the
  // connection reading it.
  SourceSnapshot fuente(options.desde, options.clinica_id);
  MigrationReport report;
  report.archivo_origen = fuente.archivo().string();

  return get_sqlite_connection(fuente.copia(), [&](CompatConnection& origen) {
    // Every check that can refuse runs before the first row is written.
    const std::vector<std::string> estudios = estudios_listados(origen);
    std::optional<StudyFileCopier> copier;
    // The uploads folder is demanded only when there are studies to copy; without any, copier
    // stays empty and the step is skipped.
    if (!estudios.empty()) {
      if (!options.uploads) {
        throw MigrationError(
            "Las consultas del origen tienen " + std::to_string(estudios.size()) +
            " estudios adjuntos: indique con --uploads la carpeta de archivos subidos del "
            "servidor (la carpeta uploads de su carpeta de datos)");
      }
      copier.emplace(fuente.carpeta_estudios(), *options.uploads);
    }
    const std::vector<PlanTabla> planes =
        preparar_destino(origen, options.hacia, fuente.origen(), options.merge, report.destino);

    // Loaded when the loop reaches the download log. The records were committed by an earlier
    // pass, so the ledger read there holds this run's numbers and those of earlier runs.
    IdMap historia;
    for (const PlanTabla& plan : planes) {
      // One connection, and so one transaction, per table. If the second table fails, the first
      // stays copied and the next run skips its rows.
      report.tablas.push_back(
          get_postgresql_connection(options.hacia, [&](CompatConnection& destino) {
            const bool auditoria = plan.tabla == kAuditoria;
            if (auditoria)
              historia = filas_copiadas(destino, std::string(kHistoria), fuente.origen());
            CopiaTabla copia(origen, destino, plan, options, fuente.origen(),
                             auditoria ? &historia : nullptr, progress);
            return copia.run();
          }));
    }
    // Runs after all tables are committed, so a problem with a file does not undo any rows.
    if (copier) copiar_estudios(estudios, *copier, progress, report);
    comprobar(origen, options.hacia, fuente.origen(), report);
    return report;
  });
}

}  // namespace orvalis
