/*
 * Checks ClinicalDb against real databases: where a DbTarget leads, how a database gets its
 * tables, columns and indexes on first use, and how a SQLite file's write-ahead log (WAL) behaves
 * between uses. Connections are reached through get_connection with a target and a block, and the
 * expectations inside the block look at the file or backend it landed on. The routing tests use a
 * SQLite configuration in a temporary directory, the schema tests run once per backend, and the
 * last group reaches PostgreSQL from a SQLite configuration. The column and index lists below are
 * shared expectations, so a schema change has to be reflected in them.
 */
#include "data/clinical_db.h"

#include "clinical/patient_records.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "data/backend_fixture.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using testing::BackendTest;
using testing::TempDir;
using testing::test_config;

// The 35 columns of a newly created table. The comparison is on the whole vector, so an extra,
// missing or moved column fails. An upgraded table has the same columns in another order, because
// added ones go to the end.
const std::vector<std::string> kHistoriaColumns = {"id",
                                                   "nombre",
                                                   "fecha_nac",
                                                   "sexo",
                                                   "nro_id",
                                                   "contacto",
                                                   "direccion",
                                                   "motivo",
                                                   "historia_actual",
                                                   "antecedentes_personales",
                                                   "antecedentes_familiares",
                                                   "revision_sistemas",
                                                   "exploracion_fisica",
                                                   "resultados_pruebas",
                                                   "diagnostico",
                                                   "plan_tratamiento",
                                                   "evolucion",
                                                   "email",
                                                   "contacto_familiar",
                                                   "num_afiliado",
                                                   "obra_social",
                                                   "estudios_path",
                                                   "es_solo_paciente",
                                                   "nacionalidad",
                                                   "profesion",
                                                   "estudios_complementarios",
                                                   "estado",
                                                   "fecha_registro",
                                                   "usuario",
                                                   "nombre_plegado",
                                                   "nro_id_plegado",
                                                   "contacto_plegado",
                                                   "email_plegado",
                                                   "es_actual",
                                                   "es_actual_nombre"};
// The 15 columns of a newly created table, expected in this order on SQLite and PostgreSQL alike.
const std::vector<std::string> kTurnosColumns = {"id",
                                                 "paciente_nombre",
                                                 "paciente_dni",
                                                 "paciente_telefono",
                                                 "paciente_email",
                                                 "fecha",
                                                 "hora",
                                                 "motivo",
                                                 "estado",
                                                 "tipo_consulta",
                                                 "medico",
                                                 "observaciones",
                                                 "created_by",
                                                 "created_at",
                                                 "updated_at"};
const std::vector<std::string> kAuditoriaColumns = {"id", "username", "paciente_id",
                                                    "tipo_documento", "fecha_descarga"};
// Tests look these names up one by one, so further indexes in the database do not make them fail.
const std::set<std::string> kIndexNames = {
    "idx_nombre",        "idx_usuario",       "idx_fecha",          "idx_turnos_fecha",
    "idx_turnos_estado", "idx_turnos_medico", "idx_turnos_paciente"};

// Column names in table order.
std::vector<std::string> columns_in_order(CompatConnection& conn, const std::string& table) {
  CompatCursor cur = conn.cursor();
  if (conn.current_backend() == Backend::kPostgresql) {
    // Limiting the query to current_schema() keeps a table of the same name in another schema from
    // adding its columns.
    cur.execute(
        "SELECT column_name FROM information_schema.columns WHERE table_schema = "
        "current_schema() AND table_name = ? ORDER BY ordinal_position",
        {table});
  } else {
    cur.execute("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table});
  }
  std::vector<std::string> out;
  for (const auto& row : cur.fetchall()) out.push_back(row[0].as_text());
  return out;
}

std::set<std::string> index_names(CompatConnection& conn) {
  CompatCursor cur = conn.cursor();
  if (conn.current_backend() == Backend::kPostgresql) {
    cur.execute("SELECT indexname FROM pg_indexes WHERE schemaname = current_schema()");
  } else {
    // Leaves out the indexes SQLite creates by itself for constraints, whose names start with
    // "sqlite_".
    cur.execute("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE ?",
                {"sqlite_%"});
  }
  std::set<std::string> out;
  for (const auto& row : cur.fetchall()) out.insert(row[0].as_text());
  return out;
}

// The file a SQLite connection is on ("" for PostgreSQL).
fs::path file_of(CompatConnection& conn) {
  sqlite3* h = conn.sqlite_handle();
  // "main" is the database the connection was opened on, as opposed to any attached one.
  return h == nullptr ? fs::path() : fs::path(sqlite3_db_filename(h, "main"));
}

// The values follow the placeholders of kInsertHistoria: nombre, fecha_registro, usuario. Tests
// insert this same row repeatedly and count the results, so equal rows must be accepted.
const DbParams kHistoria = {"Ana Pérez", "2024-03-07 10:00:00", "dr"};
constexpr char kInsertHistoria[] =
    "INSERT INTO historia_clinica (nombre, fecha_registro, usuario) VALUES (?, ?, ?)";

// ---- Routing (SQLite configuration) ------------------------------------------

class ClinicalDbRoutingTest : public ::testing::Test {
 protected:
  // The order of these members matters: config_ is built from dir_'s path and db_ from config_.
  // Destruction runs in reverse, so db_ is gone before the directory object is.
  TempDir dir_;
  Config config_ = test_config(dir_.path());
  ClinicalDb db_{config_};
  // Clinic files live in the "data" subfolder while the default database sits directly in the data
  // directory. A missing "data" folder thus shows that no clinic file was created.
  fs::path tenant(const std::string& name) const { return dir_.path() / "data" / name; }
};

// The constructor only works out the path; files appear when a connection is first asked for.
TEST_F(ClinicalDbRoutingTest, ConstructingTouchesNoDatabase) {
  EXPECT_EQ(db_.db_path(), config_.DATABASE_PATH);
  EXPECT_FALSE(fs::exists(config_.DATABASE_PATH));
  EXPECT_FALSE(fs::exists(dir_.path() / "data"));
}

TEST_F(ClinicalDbRoutingTest, OutsideAnyRequestGoesToTheDefaultDatabaseWithItsTables) {
  // The tables are compared inside the first use, with no init_db call before it, so
  // get_connection itself must have created them.
  db_.get_connection(DbTarget::none(), [&](CompatConnection& conn) {
    EXPECT_EQ(file_of(conn), config_.DATABASE_PATH);
    EXPECT_EQ(columns_in_order(conn, "historia_clinica"), kHistoriaColumns);
    EXPECT_EQ(columns_in_order(conn, "turnos"), kTurnosColumns);
    EXPECT_EQ(columns_in_order(conn, "auditoria_descargas"), kAuditoriaColumns);
  });
  EXPECT_FALSE(fs::exists(dir_.path() / "data"));
  // Its first use in the process also brought it to the full schema.
  db_.get_connection(DbTarget::none(), [&](CompatConnection& conn) {
    const auto names = index_names(conn);
    for (const auto& ix : kIndexNames) EXPECT_EQ(names.count(ix), 1u) << ix;
  });
}

TEST_F(ClinicalDbRoutingTest, ANewTenantFileIsPreparedInFull) {
  // The dots and the slash of "../x" are dropped from the clinic's name, leaving tenant_x.db
  // inside the "data" folder.
  db_.get_connection(DbTarget::none().with_clinica("../x"), [&](CompatConnection& conn) {
    EXPECT_EQ(file_of(conn), tenant("tenant_x.db"));
    EXPECT_EQ(columns_in_order(conn, "historia_clinica"), kHistoriaColumns);
    EXPECT_EQ(columns_in_order(conn, "auditoria_descargas"), kAuditoriaColumns);
    const auto names = index_names(conn);
    for (const auto& ix : kIndexNames) EXPECT_EQ(names.count(ix), 1u) << ix;
  });
  // Preparing a clinic's file must not create the default database as a side effect.
  EXPECT_FALSE(fs::exists(config_.DATABASE_PATH));
}

TEST_F(ClinicalDbRoutingTest, AnExplicitClinicWinsOverTheSessionDbUrl) {
  // The session's database is unreachable: going there would fail.
  DbTarget target =
      DbTarget::for_request("postgresql://u:p@127.0.0.1:1/none", "otra").with_clinica("a b");
  // The target names three destinations: the session's URL, the session's clinic "otra" and the
  // explicit clinic "a b". The last must win, and its space is dropped to give tenant_ab.db.
  db_.get_connection(
      target, [&](CompatConnection& conn) { EXPECT_EQ(file_of(conn), tenant("tenant_ab.db")); });
}

TEST_F(ClinicalDbRoutingTest, ASignedInUserWorksOnTheActiveClinicsFile) {
  // Writes as a request with a signed-in user and no session URL, where the active clinic alone
  // picks the file.
  auto write = [&](const std::string& clinica) {
    db_.get_connection(DbTarget::for_request("", clinica), [&](CompatConnection& conn) {
      EXPECT_EQ(file_of(conn), tenant("tenant_" + clinica + ".db"));
      conn.execute(kInsertHistoria, kHistoria);
    });
  };
  write("c1");
  write("c2");  // switching the active clinic switches the file
  write("c2");
  // Reads through an explicit clinic instead of a session, so the totals also show that both kinds
  // of target reach the same file for the same name.
  auto count = [&](const std::string& clinica) {
    return db_.get_connection(DbTarget::none().with_clinica(clinica), [](CompatConnection& conn) {
      return (*conn.execute("SELECT COUNT(*) FROM historia_clinica").fetchone())[0].as_int();
    });
  };
  // One write went to c1 and two to c2. Had the switch been ignored, one file would hold all three
  // rows.
  EXPECT_EQ(count("c1"), 1);
  EXPECT_EQ(count("c2"), 2);
  // A request without a signed-in user goes to the default database.
  db_.get_connection(DbTarget::for_request("", std::nullopt), [&](CompatConnection& conn) {
    EXPECT_EQ(file_of(conn), config_.DATABASE_PATH);
  });
}

// Eight threads ask for a file that does not exist yet, so creating it and its tables races with
// the other threads' first use.
TEST_F(ClinicalDbRoutingTest, ThreadsPreparingTheSameNewTenantFileAllSucceed) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // An exception leaving a thread's function would end the whole test program through
      // std::terminate, so it is caught here and recorded as a failure.
      try {
        db_.get_connection(DbTarget::none().with_clinica("nueva"), [&](CompatConnection& conn) {
          conn.execute(kInsertHistoria, kHistoria);
        });
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << e.what();
      }
    });
  }
  // The threads hold references to failures and to the fixture, so they must finish before the
  // checks below and before the test returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  db_.get_connection(DbTarget::none().with_clinica("nueva"), [](CompatConnection& conn) {
    // A count of 8 shows that each thread's row was kept; a thread that threw nothing but lost its
    // row would show up here.
    EXPECT_EQ((*conn.execute("SELECT COUNT(*) FROM historia_clinica").fetchone())[0].as_int(), 8);
  });
}

// ---- The idle connection that keeps a file's WAL --------------------------------

int64_t historia_count(const ClinicalDb& db) {
  // Counting goes through get_connection, so it prepares the database like any other use: a file
  // that is not there is created and counts 0.
  return db.get_connection(DbTarget::none(), [](CompatConnection& conn) {
    return (*conn.execute("SELECT COUNT(*) FROM historia_clinica").fetchone())[0].as_int();
  });
}

// A file with `rows` patients at `path`, fully written back (no WAL left).
void write_database(const fs::path& path, int rows) {
  // Uses a separate home directory and passes path explicitly, so db_ of the running test is not
  // involved. other_db is destroyed on return, before the caller moves the file; callers rename
  // the main file alone, so no rows may remain in a WAL beside it.
  TempDir other_home;
  Config other = test_config(other_home.path());
  ClinicalDb other_db(other, path);
  for (int i = 0; i < rows; ++i) {
    other_db.get_connection(
        DbTarget::none(), [](CompatConnection& conn) { conn.execute(kInsertHistoria, kHistoria); });
  }
}

// SQLite writes the WAL back and deletes it when the last connection to a file closes. The keeper
// is an idle connection that stops this from happening after each use, and release_keeper gives it
// up.
TEST_F(ClinicalDbRoutingTest, TheWalOutlivesEachUseUntilTheKeeperIsReleased) {
  // SQLite names the log by appending "-wal" to the database's file name.
  const fs::path wal = config_.DATABASE_PATH.string() + "-wal";
  db_.get_connection(DbTarget::none(),
                     [](CompatConnection& conn) { conn.execute(kInsertHistoria, kHistoria); });
  EXPECT_TRUE(fs::exists(wal));  // the operation's connection is closed, the keeper is not
  db_.release_keeper(config_.DATABASE_PATH);
  EXPECT_FALSE(fs::exists(wal));              // written back into the file and removed
  db_.release_keeper(config_.DATABASE_PATH);  // none held: no-op

  // A restore replaces the released file; the next use reads the new one.
  const fs::path restored = dir_.path() / "restored.db";
  write_database(restored, 3);
  // The old file's WAL is already gone at this point, so nothing of the old database is left
  // beside the new file.
  fs::rename(restored, config_.DATABASE_PATH);
  // The answer must be the 3 restored rows, not the 1 row written before the restore.
  EXPECT_EQ(historia_count(db_), 3);
  db_.get_connection(DbTarget::none(),
                     [](CompatConnection& conn) { conn.execute(kInsertHistoria, kHistoria); });
  // 3 restored rows plus the one just inserted: the replaced file takes writes normally.
  EXPECT_EQ(historia_count(db_), 4);
  EXPECT_TRUE(fs::exists(wal));  // a new keeper on the new file
}

TEST_F(ClinicalDbRoutingTest, AFileReplacedWithoutReleasingTheKeeperIsReadWhole) {
  // Rows left in the old file's WAL must not be read into the new file.
  db_.get_connection(DbTarget::none(),
                     [](CompatConnection& conn) { conn.execute(kInsertHistoria, kHistoria); });
  const fs::path restored = dir_.path() / "restored.db";
  write_database(restored, 2);
  // The keeper is still open on the old file here, and the old WAL still lies at the path that
  // belongs to the new file.
  fs::rename(restored, config_.DATABASE_PATH);
  // The restored file has 2 rows and the old one had 1. A result of 1 would mean the old file was
  // still being read, and 3 that its log had been mixed in.
  EXPECT_EQ(historia_count(db_), 2);
  // And a file removed outright comes back empty.
  fs::remove(config_.DATABASE_PATH);
  // The query needs the table to exist, so a count of 0 also shows that the new file was given its
  // schema again, although this path had already been prepared in this process.
  EXPECT_EQ(historia_count(db_), 0);
}

TEST(ScopeFilterTest, RestrictsToTheOwnerUnlessAdministrator) {
  // The filter comes as an SQL fragment and its parameters, which must stay in step. For an
  // administrator both are empty, so the query gains neither a condition nor a placeholder.
  auto [admin_sql, admin_params] = ClinicalDb::_scope_filter("h", std::string("dr"), true);
  EXPECT_EQ(admin_sql, "");
  EXPECT_TRUE(admin_params.empty());

  auto [sql, params] = ClinicalDb::_scope_filter("h", std::string("dr"), false);
  // The fragment starts with " AND", so it can only follow an existing condition. The alias passed
  // in qualifies the column.
  EXPECT_EQ(sql, " AND h.usuario = ?");
  EXPECT_EQ(params, (DbParams{"dr"}));

  // Without a user the condition stays and its parameter is null. In SQL a comparison with NULL is
  // not true for any row, so such a caller gets nothing; dropping the condition would show
  // everybody's patients.
  auto [none_sql, none_params] = ClinicalDb::_scope_filter("h2", std::nullopt, false);
  EXPECT_EQ(none_sql, " AND h2.usuario = ?");
  // Fatal, because the next line reads the first element.
  ASSERT_EQ(none_params.size(), 1u);
  EXPECT_TRUE(none_params[0].is_null());
}

// ---- Both backends -------------------------------------------------------------

class ClinicalDbSchemaTest : public BackendTest {};

TEST_P(ClinicalDbSchemaTest, InsertGivesTheNewIdOnEitherBackend) {
  ClinicalDb db(config());
  std::vector<std::int64_t> ids = db.get_connection(DbTarget::none(), [](CompatConnection& conn) {
    CompatCursor cur = conn.cursor();
    // _es_postgres has only the cursor to go by, so its answer is compared with what the
    // connection reports.
    EXPECT_EQ(ClinicalDb::_es_postgres(cur), conn.current_backend() == Backend::kPostgresql);
    std::vector<std::int64_t> out;
    for (int i = 0; i < 2; ++i)
      out.push_back(*ClinicalDb::_insert_and_get_id(cur, kInsertHistoria, kHistoria));
    return out;
  });
  // The test has its own new database on either backend, so numbering starts at 1; the second
  // value shows that the id belongs to the latest insert.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2}));
}

TEST_P(ClinicalDbSchemaTest, DefaultsAndDateTimeTextsOfTheTables) {
  ClinicalDb db(config());
  // The block returns the row by value, so it can still be read after the connection's use has
  // ended.
  auto row = db.get_connection(DbTarget::none(), [](CompatConnection& conn) {
    CompatCursor cur = conn.cursor();
    // estado, tipo_consulta and both timestamps are left out so that the table's defaults have to
    // fill them.
    auto id = ClinicalDb::_insert_and_get_id(
        cur, "INSERT INTO turnos (paciente_nombre, fecha, hora, created_by) VALUES (?, ?, ?, ?)",
        {"Ana", "2024-03-07", "09:00", "recepcion"});
    return *cur.execute("SELECT * FROM turnos WHERE id = ?", {*id}).fetchone();
  });
  EXPECT_EQ(row["estado"].as_text(), "pendiente");
  EXPECT_EQ(row["tipo_consulta"].as_text(), "verde");
  EXPECT_EQ(row["fecha"].as_text(), "2024-03-07");
  // PostgreSQL's TIME type gives the seconds back, while SQLite returns the text as it was stored.
  EXPECT_EQ(row["hora"].as_text(), is_pg() ? "09:00:00" : "09:00");
  // The value depends on the clock, so only its shape is checked. regex_match needs the whole text
  // to fit, so fractions of a second or a time zone at the end would fail.
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(row["created_at"].as_text(), stamp)) << row["created_at"];
  EXPECT_TRUE(std::regex_match(row["updated_at"].as_text(), stamp)) << row["updated_at"];

  auto h = db.get_connection(DbTarget::none(), [](CompatConnection& conn) {
    conn.execute(kInsertHistoria, kHistoria);
    // The patient inserted just above is the first in this database, so its id is 1.
    // fecha_descarga is omitted to exercise its default.
    conn.execute(
        "INSERT INTO auditoria_descargas (username, paciente_id, tipo_documento) "
        "VALUES (?, ?, ?)",
        {"dr", 1, "Historia Clínica PDF"});
    auto a = *conn.execute("SELECT * FROM auditoria_descargas").fetchone();
    EXPECT_TRUE(std::regex_match(a["fecha_descarga"].as_text(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    return *conn.execute("SELECT * FROM historia_clinica").fetchone();
  });
  EXPECT_EQ(h["estado"].as_text(), "activo");
  EXPECT_EQ(h["es_solo_paciente"].as_int(), 0);
  // A column without a default reads as null, not as empty text.
  EXPECT_TRUE(h["estudios_path"].is_null());
}

TEST_P(ClinicalDbSchemaTest, InitDbIsRepeatableAndCreatesTheIndexes) {
  ClinicalDb db(config());
  db.init_db(DbTarget::none());
  db.get_connection(DbTarget::none(),
                    [](CompatConnection& conn) { conn.execute(kInsertHistoria, kHistoria); });
  // The second run meets existing tables with a row in them. It must neither fail on what is
  // already there nor recreate the table, which the count of 1 below would reveal.
  db.init_db(DbTarget::none());
  db.get_connection(DbTarget::none(), [](CompatConnection& conn) {
    const auto names = index_names(conn);
    for (const auto& ix : kIndexNames) EXPECT_EQ(names.count(ix), 1u) << ix;
    EXPECT_EQ((*conn.execute("SELECT COUNT(*) FROM historia_clinica").fetchone())[0].as_int(), 1);
  });
}

TEST_P(ClinicalDbSchemaTest, ADatabaseOfAnOlderVersionGainsTheColumnsAndKeepsItsRows) {
  // The tables as an older version wrote them, with one row each.
  with_connection([&](CompatConnection& conn) {
    // The tables are made through the fixture's with_connection, not through ClinicalDb, so
    // nothing prepares the database beforehand. The id definition differs because AUTOINCREMENT is
    // SQLite syntax and identity columns are PostgreSQL's.
    const std::string id = is_pg() ? "id INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"
                                   : "id INTEGER PRIMARY KEY AUTOINCREMENT";
    // This table has 23 columns; the upgrade has to add the 12 checked below to reach the 35 of
    // kHistoriaColumns.
    conn.execute("CREATE TABLE historia_clinica (" + id +
                 ", nombre TEXT NOT NULL, fecha_nac TEXT, sexo TEXT, nro_id TEXT, "
                 "contacto TEXT, direccion TEXT, motivo TEXT, historia_actual TEXT, "
                 "antecedentes_personales TEXT, antecedentes_familiares TEXT, "
                 "revision_sistemas TEXT, exploracion_fisica TEXT, resultados_pruebas TEXT, "
                 "diagnostico TEXT, plan_tratamiento TEXT, evolucion TEXT, "
                 "nacionalidad TEXT, profesion TEXT, estudios_complementarios TEXT, "
                 "estado TEXT DEFAULT 'activo', fecha_registro TEXT NOT NULL, "
                 "usuario TEXT NOT NULL)");
    // Seven columns here, to which the upgrade adds eight to reach the 15 of kTurnosColumns.
    conn.execute("CREATE TABLE turnos (" + id +
                 ", paciente_nombre TEXT NOT NULL, fecha DATE NOT NULL, hora TIME NOT NULL, "
                 "motivo TEXT, estado TEXT DEFAULT 'pendiente', tipo_consulta TEXT DEFAULT "
                 "'verde')");
    conn.execute(
        "INSERT INTO historia_clinica (nombre, diagnostico, fecha_registro, usuario) "
        "VALUES (?, ?, ?, ?)",
        {"Viejo", "gripe", "2020-01-02 03:04:05", "dr"});
    conn.execute("INSERT INTO turnos (paciente_nombre, fecha, hora) VALUES (?, ?, ?)",
                 {"Viejo", "2020-01-02", "10:00"});
    // An index a later version replaced.
    conn.execute("CREATE INDEX idx_hc_actual_busqueda ON historia_clinica (nombre)");
  });

  // No init_db: the first use in the process upgrades the database, so the
  // record operations can write the added columns at once.
  ClinicalDb db(config());
  // email is one of the columns the old table lacks, so this insert can only work if the upgrade
  // runs before the record is written.
  DbRecord paciente;
  paciente.set("nombre", "Nuevo");
  paciente.set("usuario", "dr");
  paciente.set("email", "nuevo@example.com");
  ASSERT_TRUE(PatientRecords(db).crear_paciente(DbTarget::none(), paciente).has_value());

  db.get_connection(DbTarget::none(), [&](CompatConnection& conn) {
    // The old row and the new one. The new one is then deleted, so the later SELECT without a
    // WHERE clause can only return "Viejo".
    EXPECT_EQ((*conn.execute("SELECT COUNT(*) FROM historia_clinica").fetchone())[0].as_int(), 2);
    conn.execute("DELETE FROM historia_clinica WHERE nombre = ?", {"Nuevo"});
  });

  db.get_connection(DbTarget::none(), [&](CompatConnection& conn) {
    const std::vector<std::string> hc = columns_in_order(conn, "historia_clinica");
    // Added columns go to the end of an existing table, so the last 12 are the upgrade's, in the
    // order it added them. They are not in the positions a new table gives them, which is why
    // kHistoriaColumns is not used here.
    const std::vector<std::string> added_hc(hc.end() - 12, hc.end());
    EXPECT_EQ(added_hc, (std::vector<std::string>{
                            "email", "contacto_familiar", "num_afiliado", "obra_social",
                            "estudios_path", "es_solo_paciente", "nombre_plegado", "nro_id_plegado",
                            "contacto_plegado", "email_plegado", "es_actual", "es_actual_nombre"}));
    const std::set<std::string> indexes = index_names(conn);
    // An index that is no longer used must be dropped on upgrade, not left beside its replacement.
    EXPECT_EQ(indexes.count("idx_hc_actual_busqueda"), 0u);
    if (!is_pg()) {
      EXPECT_EQ(indexes.count("idx_hc_actual_hallazgos"), 1u);
    }
    const std::vector<std::string> tu = columns_in_order(conn, "turnos");
    const std::vector<std::string> added_tu(tu.end() - 8, tu.end());
    EXPECT_EQ(added_tu, (std::vector<std::string>{"paciente_dni", "paciente_telefono",
                                                  "paciente_email", "medico", "observaciones",
                                                  "created_by", "created_at", "updated_at"}));

    auto old = *conn.execute("SELECT * FROM historia_clinica").fetchone();
    EXPECT_EQ(old["nombre"].as_text(), "Viejo");
    EXPECT_EQ(old["diagnostico"].as_text(), "gripe");
    // The old row takes the default of the added es_solo_paciente, while email, which has none, is
    // null.
    EXPECT_EQ(old["es_solo_paciente"].as_int(), 0);
    EXPECT_TRUE(old["email"].is_null());

    auto old_turno = *conn.execute("SELECT * FROM turnos").fetchone();
    // For rows from before the upgrade an unknown creator is empty text, whereas an unknown
    // creation time is null.
    EXPECT_EQ(old_turno["created_by"].as_text(), "");
    EXPECT_TRUE(old_turno["created_at"].is_null());

    // A migrated created_at has no default: a new appointment leaves it null.
    CompatCursor cur = conn.cursor();
    // The same insert as in DefaultsAndDateTimeTextsOfTheTables, where a newly created table does
    // fill the timestamps. SQLite refuses to add a column whose default is CURRENT_TIMESTAMP to an
    // existing table, so code reading turnos must accept null here.
    auto id = ClinicalDb::_insert_and_get_id(
        cur, "INSERT INTO turnos (paciente_nombre, fecha, hora, created_by) VALUES (?, ?, ?, ?)",
        {"Nuevo", "2024-03-07", "09:00", "recepcion"});
    auto fresh = *cur.execute("SELECT * FROM turnos WHERE id = ?", {*id}).fetchone();
    EXPECT_TRUE(fresh["created_at"].is_null());
    EXPECT_TRUE(fresh["updated_at"].is_null());
    // Numbering goes on after the one old appointment, so the upgrade kept the table's id
    // sequence.
    EXPECT_EQ(*id, 2);
  });
}

TEST_P(ClinicalDbSchemaTest, AnExplicitClinicIsPreparedWhereTheLayerSendsIt) {
  ClinicalDb db(config());
  db.get_connection(DbTarget::none().with_clinica("c1"), [&](CompatConnection& conn) {
    // Naming a clinic does not change the backend: with PostgreSQL configured, the block runs on
    // the configured database, and the indexes must have been created there.
    EXPECT_EQ(conn.current_backend(), backend());
    const auto names = index_names(conn);
    for (const auto& ix : kIndexNames) EXPECT_EQ(names.count(ix), 1u) << ix;
  });
  // With the configured backend "postgresql" the tenant file never exists.
  EXPECT_EQ(fs::exists(data_dir() / "data" / "tenant_c1.db"), !is_pg());
}

// Without this line the TEST_P tests above would not run. It gives each of them a SQLite and a
// PostgreSQL run.
ORVALIS_BOTH_BACKENDS(ClinicalDbSchemaTest);

// ---- PostgreSQL targets from a SQLite configuration -------------------------------

class ClinicalDbPgRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first: without a server it ends SetUp before a database is requested. GoogleTest
    // then does not run the test body, so the tests can use pg_ without checking it.
    ORVALIS_REQUIRE_PG();
    pg_ = std::make_unique<testing::PgTestDatabase>();
  }
  TempDir dir_;
  Config config_ = test_config(dir_.path());
  ClinicalDb db_{config_};
  std::unique_ptr<testing::PgTestDatabase> pg_;
};

// Four destinations compete here: the session's URL, its clinic "c9", the explicit clinic "c1" and
// the explicit DSN. Only the DSN may be followed.
TEST_F(ClinicalDbPgRoutingTest, AnExplicitDsnWinsOverEverythingElse) {
  DbTarget target = DbTarget::for_request("postgresql://u:p@127.0.0.1:1/none", "c9")
                        .with_clinica("c1")
                        .with_dsn(pg_->dsn());
  db_.get_connection(target, [](CompatConnection& conn) {
    EXPECT_EQ(conn.current_backend(), Backend::kPostgresql);
    EXPECT_EQ(columns_in_order(conn, "turnos"), kTurnosColumns);
  });
  // Neither "c1" nor "c9" may leave a file behind, so the whole folder must be absent.
  EXPECT_FALSE(fs::exists(dir_.path() / "data"));
}

TEST_F(ClinicalDbPgRoutingTest, TheSessionDbUrlWinsOverTheUsersClinicFile) {
  // Together with the tests above this fixes the order of precedence: explicit DSN, explicit
  // clinic, session URL, session clinic, and last the default database.
  db_.get_connection(DbTarget::for_request(pg_->dsn(), "c1"), [](CompatConnection& conn) {
    EXPECT_EQ(conn.current_backend(), Backend::kPostgresql);
    // The database was created empty for this test, so the insert also shows that the tables were
    // prepared on the session's target.
    conn.execute(kInsertHistoria, kHistoria);
  });
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "tenant_c1.db"));
}

}  // namespace
}  // namespace orvalis
