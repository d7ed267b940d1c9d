#include "data/db_backend.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>

#include "data/backend_fixture.h"

namespace orvalis {
namespace {

using testing::BackendTest;
using testing::TempDir;
using testing::test_config;

std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A loopback port with nothing listening on it.
int closed_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

std::int64_t count_rows(const Config& config, const std::string& table) {
  return get_connection(config, {}, [&](CompatConnection& conn) {
    return (*conn.execute("SELECT COUNT(*) AS n FROM " + table).fetchone())["n"].as_int();
  });
}

TEST(AdaptQueryTest, RewritesPlaceholdersOnlyForPostgresql) {
  struct Case {
    const char* sql;
    Backend backend;
    const char* expected;
  } cases[] = {
      {"SELECT * FROM t WHERE a = ? AND b = ? OR c = ?", Backend::kPostgresql,
       "SELECT * FROM t WHERE a = $1 AND b = $2 OR c = $3"},
      {"SELECT * FROM t WHERE a = ? AND b = ? OR c = ?", Backend::kSqlite,
       "SELECT * FROM t WHERE a = ? AND b = ? OR c = ?"},
      {"SELECT 1", Backend::kPostgresql, "SELECT 1"},
      {"??", Backend::kPostgresql, "$1$2"},
  };
  for (const auto& c : cases) EXPECT_EQ(adapt_query(c.sql, c.backend), c.expected) << c.sql;

  Config config;
  config.DATABASE_BACKEND = " PostgreSQL ";
  EXPECT_EQ(adapt_query("a = ?", config), "a = $1");
}

TEST(BackendNameTest, TrimsLowerCasesAndDefaultsToSqlite) {
  struct Case {
    const char* setting;
    const char* name;
  } cases[] = {{"", "sqlite"},
               {"  ", "sqlite"},
               {"SQLite", "sqlite"},
               {" PostgreSQL\n", "postgresql"},
               {"postgresql", "postgresql"},
               {"mysql", "mysql"}};
  for (const auto& c : cases) {
    Config config;
    config.DATABASE_BACKEND = c.setting;
    EXPECT_EQ(backend_name(config), c.name) << '"' << c.setting << '"';
    EXPECT_EQ(is_postgresql(config), std::string(c.name) == "postgresql");
  }
}

TEST(OpenConnectionTest, ConfiguredPostgresqlWithoutAnyDsnFailsWithTheExactMessage) {
  Config config;
  config.DATABASE_BACKEND = "postgresql";
  ConnectionOptions options;
  options.sqlite_path = "/nonexistent/ignored.db";
  options.session_db_url = "";
  try {
    get_connection(config, options, [](CompatConnection&) { FAIL() << "block must not run"; });
    FAIL() << "no error";
  } catch (const DbConfigError& e) {
    EXPECT_STREQ(e.what(),
                 "No se encontró un DSN de PostgreSQL (ni explícito, ni en sesión, ni "
                 "POSTGRES_DSN).");
  }
}

TEST(OpenConnectionTest, UnreachableDsnIsAConnectErrorThatHidesThePassword) {
  const std::string dsn =
      "postgresql://orvalis:s3cr3t-pw@127.0.0.1:" + std::to_string(closed_port()) + "/x";
  bool ran = false;
  try {
    get_postgresql_connection(dsn, [&](CompatConnection&) { ran = true; });
    FAIL() << "no error";
  } catch (const DbConnectError& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cr3t-pw"), std::string::npos) << e.what();
    EXPECT_FALSE(is_integrity_error(e));
  }
  EXPECT_FALSE(ran);
  // A malformed DSN that libpq quotes back does not leak the password either.
  try {
    open_postgresql("host=127.0.0.1 password=s3cr3t-pw port=notaport");
    FAIL() << "no error";
  } catch (const DbConnectError& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cr3t-pw"), std::string::npos) << e.what();
  }
}

TEST(OpenConnectionTest, FailedOpeningsLeaveNoFileHandles) {
  TempDir dir;
  const std::string dsn = "host=127.0.0.1 port=" + std::to_string(closed_port()) + " dbname=x";
  { std::ofstream(dir.path() / "texto.db") << std::string(200, 'x'); }
  const std::size_t fds_before = open_fd_count();
  for (int i = 0; i < 50; ++i) {
    EXPECT_THROW(get_postgresql_connection(dsn, [](CompatConnection&) {}), DbConnectError);
    EXPECT_THROW(open_sqlite(dir.path() / "falta" / "x.db"), DbConnectError);
    EXPECT_THROW(open_sqlite(dir.path() / "texto.db"), DbConnectError);
  }
  EXPECT_EQ(open_fd_count(), fds_before);
}

class CompatLayerTest : public BackendTest {
 protected:
  std::string blob_type() const { return is_pg() ? "BYTEA" : "BLOB"; }
  void create_table() {
    with_connection([&](CompatConnection& conn) {
      conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, i BIGINT, r REAL, s TEXT, b " +
                   blob_type() + ", n TEXT)");
    });
  }
};

TEST_P(CompatLayerTest, ConnectionCarriesItsBackend) {
  with_connection([&](CompatConnection& conn) {
    EXPECT_EQ(conn.current_backend(), backend());
    EXPECT_EQ(conn.cursor().current_backend(), backend());
  });
}

TEST_P(CompatLayerTest, EveryKindOfValueRoundTripsThroughBoundParameters) {
  create_table();
  const DbBytes bytes{0, 1, 0x27, 0xff};
  with_connection([&](CompatConnection& conn) {
    conn.execute("INSERT INTO t (id, i, r, s, b, n) VALUES (?, ?, ?, ?, ?, ?)",
                 {1, std::int64_t{1} << 40, 2.5, "O'Brien; DROP TABLE t; --ñ", bytes, nullptr});
  });
  auto row = with_connection([&](CompatConnection& conn) {
    return *conn.execute("SELECT id, i, r, s, b, n FROM t WHERE id = ?", {1}).fetchone();
  });
  EXPECT_EQ(row[0], row["id"]);
  EXPECT_EQ(row["i"].as_int(), std::int64_t{1} << 40);
  EXPECT_EQ(row["r"].as_real(), 2.5);
  EXPECT_EQ(row["s"].as_text(), "O'Brien; DROP TABLE t; --ñ");
  EXPECT_EQ(row["b"].as_bytes(), bytes);
  EXPECT_TRUE(row["n"].is_null());
  EXPECT_EQ(row.keys(), (std::vector<std::string>{"id", "i", "r", "s", "b", "n"}));
}

TEST_P(CompatLayerTest, FetchoneFetchallRowcountAndLastrowid) {
  create_table();
  with_connection([&](CompatConnection& conn) {
    CompatCursor cur = conn.cursor();
    cur.execute("INSERT INTO t (id, s) VALUES (?, ?)", {7, "a"});
    EXPECT_EQ(cur.rowcount(), 1);
    if (is_pg()) {
      EXPECT_EQ(cur.lastrowid(), std::nullopt);
    } else {
      EXPECT_EQ(cur.lastrowid(), 7);
    }
    cur.executemany("INSERT INTO t (id, s) VALUES (?, ?)", {{8, "b"}, {9, "b"}});
    EXPECT_EQ(cur.rowcount(), 2);
    EXPECT_EQ(cur.execute("UPDATE t SET s = ? WHERE s = ?", {"c", "b"}).rowcount(), 2);
    EXPECT_EQ(cur.execute("DELETE FROM t WHERE id = ?", {12345}).rowcount(), 0);

    cur.execute("SELECT id FROM t ORDER BY id");
    EXPECT_EQ(cur.description(), (std::vector<std::string>{"id"}));
    EXPECT_EQ((*cur.fetchone())[0].as_int(), 7);
    auto rest = cur.fetchall();
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[1]["id"].as_int(), 9);
    EXPECT_EQ(cur.fetchone(), std::nullopt);
    EXPECT_TRUE(cur.execute("SELECT id FROM t WHERE id < 0").fetchall().empty());
  });
}

TEST_P(CompatLayerTest, TextRowsGiveEveryRemainingRowAsTextWithNullsApart) {
  create_table();
  with_connection([&](CompatConnection& conn) {
    conn.cursor().executemany("INSERT INTO t (id, i, s, n) VALUES (?, ?, ?, ?)",
                              {{1, -42, "", DbValue()}, {2, 7, "ñandú", "x"}, {3, 0, "z", "y"}});
    std::vector<std::vector<std::optional<std::string>>> filas;
    const auto guardar = [&](CompatCursor::TextCells cells) {
      filas.emplace_back(cells.begin(), cells.end());
    };
    CompatCursor cur = conn.execute("SELECT id, i, s, n FROM t ORDER BY id");
    EXPECT_EQ((*cur.fetchone())[0].as_int(), 1);  // the rows already read are not given again
    cur.for_each_text_row(guardar);
    using Fila = std::vector<std::optional<std::string>>;
    EXPECT_EQ(filas, (std::vector<Fila>{{"2", "7", "ñandú", "x"}, {"3", "0", "z", "y"}}));
    filas.clear();
    conn.execute("SELECT i, s, n FROM t WHERE id = 1").for_each_text_row(guardar);
    EXPECT_EQ(filas, (std::vector<Fila>{{"-42", "", std::nullopt}}));  // empty text is not null
    filas.clear();
    conn.execute("SELECT id FROM t WHERE id < 0").for_each_text_row(guardar);
    conn.execute("UPDATE t SET s = 'w'").for_each_text_row(guardar);
    EXPECT_TRUE(filas.empty());
  });
}

TEST_P(CompatLayerTest, ErrorInsideTheBlockRollsEverythingBackAndReachesTheCaller) {
  create_table();
  EXPECT_THROW(with_connection([&](CompatConnection& conn) {
                 conn.execute("INSERT INTO t (id, s) VALUES (?, ?)", {1, "x"});
                 conn.execute("CREATE TABLE t2 (a INTEGER)");
                 throw std::invalid_argument("fallo del bloque");
               }),
               std::invalid_argument);
  EXPECT_EQ(count_rows(config(), "t"), 0);
  with_connection([&](CompatConnection& conn) {
    CompatCursor cur = conn.cursor();
    EXPECT_TRUE(get_existing_columns(cur, "t2").empty());
  });
}

TEST_P(CompatLayerTest, DuplicateKeyIsAnIntegrityErrorSyntaxErrorIsNot) {
  create_table();
  with_connection(
      [&](CompatConnection& conn) { conn.execute("INSERT INTO t (id) VALUES (?)", {1}); });
  try {
    with_connection([&](CompatConnection& conn) {
      conn.execute("INSERT INTO t (id, s) VALUES (?, ?)", {2, "nuevo"});
      conn.execute("INSERT INTO t (id) VALUES (?)", {1});
    });
    FAIL() << "no error";
  } catch (const DbError& e) {
    EXPECT_TRUE(is_integrity_error(e)) << e.what();
    EXPECT_EQ(e.backend(), backend());
  }
  EXPECT_EQ(count_rows(config(), "t"), 1);  // the block's first insert is gone too

  try {
    with_connection([&](CompatConnection& conn) { conn.execute("SELEC id FROM t"); });
    FAIL() << "no error";
  } catch (const DbStatementError& e) {
    EXPECT_FALSE(is_integrity_error(e));
  }
  EXPECT_FALSE(is_integrity_error(std::runtime_error("x")));
}

TEST_P(CompatLayerTest, StatementMistakesAreStatementErrors) {
  create_table();
  // One block each: on PostgreSQL an error ends the block's transaction.
  auto run = [&](const char* sql, const DbParams& params) {
    with_connection([&](CompatConnection& conn) { conn.execute(sql, params); });
  };
  EXPECT_THROW(run("SELECT id FROM t WHERE id = ? AND s = ?", {1}), DbStatementError);
  EXPECT_THROW(run("SELECT 1; SELECT 2", {}), DbStatementError);
  EXPECT_THROW(run("SELECT nope FROM t", {}), DbStatementError);
}

TEST_P(CompatLayerTest, ExistingColumnsOfATableAndOfAMissingOne) {
  create_table();
  with_connection([&](CompatConnection& conn) {
    CompatCursor cur = conn.cursor();
    EXPECT_EQ(get_existing_columns(cur, "t"),
              (std::set<std::string>{"id", "i", "r", "s", "b", "n"}));
    EXPECT_TRUE(get_existing_columns(cur, "no_existe").empty());
    EXPECT_TRUE(get_existing_columns(cur, "t'); DROP TABLE t; --").empty());
  });
  EXPECT_EQ(count_rows(config(), "t"), 0);
}

TEST_P(CompatLayerTest, CursorAfterItsConnectionClosedOnlySaysClosed) {
  create_table();
  auto cur = with_connection([&](CompatConnection& conn) {
    CompatCursor c = conn.cursor();
    c.execute("SELECT id FROM t");
    return c;
  });
  EXPECT_THROW(cur.fetchone(), DbConnectError);
  EXPECT_THROW(cur.execute("SELECT 1"), DbConnectError);
}

TEST_P(CompatLayerTest, ManyFailingBlocksLeakNoConnectionsOrFileHandles) {
  create_table();
  with_connection(
      [&](CompatConnection& conn) { conn.execute("INSERT INTO t (id) VALUES (?)", {1}); });
  const std::size_t fds_before = open_fd_count();
  for (int i = 0; i < 150; ++i) {
    try {
      with_connection([&](CompatConnection& conn) {
        CompatCursor cur = conn.cursor();
        cur.execute("INSERT INTO t (id) VALUES (?)", {100 + i});
        cur.execute("SELECT id FROM t");  // left unread
        switch (i % 3) {
          case 0:
            cur.execute("INSERT INTO t (id) VALUES (?)", {1});
            break;
          case 1:
            cur.execute("SELEC 1");
            break;
          default:
            throw std::runtime_error("x");
        }
      });
      ADD_FAILURE() << "no error at " << i;
    } catch (const std::exception&) {
    }
  }
  EXPECT_EQ(open_fd_count(), fds_before);
  EXPECT_EQ(count_rows(config(), "t"), 1);
  if (is_pg()) {
    // A backend leaves pg_stat_activity a moment after its client hangs up:
    // ask again (each question is a connection of its own) until it has.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int n = pg().connection_count();
    while (n > 0 && std::chrono::steady_clock::now() < deadline) n = pg().connection_count();
    EXPECT_EQ(n, 0);
  }
}

ORVALIS_BOTH_BACKENDS(CompatLayerTest);

// ---- SQLite only -------------------------------------------------------------

class SqliteLayerTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::filesystem::path file_ = dir_.path() / "x.db";
};

TEST_F(SqliteLayerTest, FileConnectionsUseWalAndSynchronousFull) {
  get_sqlite_connection(file_, [](CompatConnection& conn) {
    EXPECT_EQ((*conn.execute("PRAGMA journal_mode").fetchone())[0].as_text(), "wal");
    EXPECT_EQ((*conn.execute("PRAGMA synchronous").fetchone())[0].as_int(), 2);
  });
  get_sqlite_connection(":memory:", [](CompatConnection& conn) {
    EXPECT_EQ((*conn.execute("PRAGMA journal_mode").fetchone())[0].as_text(), "memory");
  });
}

TEST_F(SqliteLayerTest, TimesStoredAsTextComeBackUnchanged) {
  auto row = get_sqlite_connection(file_, [](CompatConnection& conn) {
    conn.execute("CREATE TABLE t (fecha DATE, hora TIME, ts TIMESTAMP)");
    conn.execute("INSERT INTO t VALUES (?, ?, ?)", {"2024-03-07", "09:30", "2024-03-07 09:30:00"});
    return *conn.execute("SELECT * FROM t").fetchone();
  });
  EXPECT_EQ(row["fecha"].as_text(), "2024-03-07");
  EXPECT_EQ(row["hora"].as_text(), "09:30");
  EXPECT_EQ(row["ts"].as_text(), "2024-03-07 09:30:00");
}

TEST_F(SqliteLayerTest, AFileLockedPastTheWaitFailsAsBusyAndLeavesNothing) {
  get_sqlite_connection(file_, [](CompatConnection& c) { c.execute("CREATE TABLE t (a)"); });
  CompatConnection holder = open_sqlite(file_);
  holder.execute("INSERT INTO t VALUES (?)", {1});  // holds the write lock, uncommitted

  // Readers proceed while the writer works (write-ahead log).
  EXPECT_EQ(
      get_sqlite_connection(file_,
                            [](CompatConnection& c) {
                              return (*c.execute("SELECT COUNT(*) FROM t").fetchone())[0].as_int();
                            }),
      0);

  const std::size_t fds_before = open_fd_count();
  try {
    get_sqlite_connection(file_, [](CompatConnection& c) {
      EXPECT_EQ((*c.execute("PRAGMA busy_timeout").fetchone())[0].as_int(), 5000);
      c.execute("SELECT COUNT(*) FROM t").fetchall();
      c.execute("INSERT INTO t VALUES (?)", {2});
    });
    FAIL() << "no error";
  } catch (const DbBusyError& e) {
    EXPECT_FALSE(is_integrity_error(e));
  }
  EXPECT_EQ(open_fd_count(), fds_before);

  holder.rollback();
  holder.close();
  EXPECT_EQ(
      get_sqlite_connection(file_,
                            [](CompatConnection& c) {
                              return (*c.execute("SELECT COUNT(*) FROM t").fetchone())[0].as_int();
                            }),
      0);
}

TEST_F(SqliteLayerTest, FilesThatCannotBeOpenedAreConnectErrors) {
  EXPECT_THROW(open_sqlite(dir_.path() / "missing" / "x.db"), DbConnectError);
  { std::ofstream(file_) << "this is not a database file, only some text of some length....."; }
  EXPECT_THROW(get_sqlite_connection(file_, [](CompatConnection& c) { c.execute("SELECT 1"); }),
               DbConnectError);
}

TEST_F(SqliteLayerTest, CommitWithARowStillUnreadSucceeds) {
  get_sqlite_connection(file_, [](CompatConnection& c) {
    c.execute("CREATE TABLE t (a)");
    c.execute("INSERT INTO t VALUES (1), (2), (3)");
  });
  get_sqlite_connection(file_, [](CompatConnection& c) {
    CompatCursor reader = c.execute("SELECT a FROM t");
    reader.fetchone();
    c.execute("INSERT INTO t VALUES (?)", {4});
  });
  EXPECT_EQ(
      get_sqlite_connection(file_,
                            [](CompatConnection& c) {
                              return (*c.execute("SELECT COUNT(*) FROM t").fetchone())[0].as_int();
                            }),
      4);
}

TEST_F(SqliteLayerTest, ABlockMayTakeTheWriteLockItselfBeforeReading) {
  get_sqlite_connection(file_, [](CompatConnection& c) { c.execute("CREATE TABLE t (a)"); });
  EXPECT_THROW(get_sqlite_connection(file_,
                                     [](CompatConnection& c) {
                                       c.execute("BEGIN IMMEDIATE");
                                       c.execute("SELECT COUNT(*) FROM t").fetchall();
                                       c.execute("INSERT INTO t VALUES (?)", {1});
                                       throw std::runtime_error("deshacer");
                                     }),
               std::runtime_error);
  get_sqlite_connection(file_, [](CompatConnection& c) {
    c.execute("BEGIN IMMEDIATE");
    c.execute("INSERT INTO t VALUES (?)", {2});
  });
  EXPECT_EQ(
      get_sqlite_connection(file_,
                            [](CompatConnection& c) {
                              return (*c.execute("SELECT SUM(a) FROM t").fetchone())[0].as_int();
                            }),
      2);
}

// ---- PostgreSQL only ---------------------------------------------------------

class PostgresLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVALIS_REQUIRE_PG();
    pg_ = std::make_unique<testing::PgTestDatabase>();
  }
  std::unique_ptr<testing::PgTestDatabase> pg_;
};

TEST_F(PostgresLayerTest, DatesTimesAndTimestampsArriveAsText) {
  auto row = get_postgresql_connection(pg_->dsn(), [](CompatConnection& c) {
    return *c.execute(
                 "SELECT DATE '2024-03-07' AS d, TIME '09:30:00' AS t, TIME '09:30:15.5' AS tf, "
                 "TIMESTAMP '2024-03-07 09:30:00' AS ts, "
                 "TIMESTAMP '2024-03-07 09:30:15.123456' AS tsf, "
                 "TIMESTAMPTZ '2024-03-07 09:30:15.12+05:30' AS tz, "
                 "TIMETZ '09:30:15.5-03' AS ttz, TRUE AS b, 1.25::numeric AS num, "
                 "2::smallint AS small")
                .fetchone();
  });
  EXPECT_EQ(row["d"].as_text(), "2024-03-07");
  EXPECT_EQ(row["t"].as_text(), "09:30:00");
  EXPECT_EQ(row["tf"].as_text(), "09:30:15");
  EXPECT_EQ(row["ts"].as_text(), "2024-03-07 09:30:00");
  EXPECT_EQ(row["tsf"].as_text(), "2024-03-07 09:30:15");
  EXPECT_TRUE(
      std::regex_match(row["tz"].as_text(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << row["tz"].as_text();
  EXPECT_EQ(row["ttz"].as_text(), "09:30:15");
  EXPECT_EQ(row["b"].as_int(), 1);
  EXPECT_EQ(row["num"].as_real(), 1.25);
  EXPECT_EQ(row["small"].as_int(), 2);
}

TEST_F(PostgresLayerTest, AnExplicitDsnWinsOverTheConfiguredSqlite) {
  TempDir dir;
  Config config = test_config(dir.path());
  ConnectionOptions options;
  options.dsn = pg_->dsn();
  options.sqlite_path = dir.path() / "never.db";
  get_connection(config, options,
                 [](CompatConnection& c) { EXPECT_EQ(c.current_backend(), Backend::kPostgresql); });
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "never.db"));
}

TEST_F(PostgresLayerTest, ConfiguredPostgresqlIgnoresThePathSessionWinsOverSetting) {
  TempDir dir;
  Config config = test_config(dir.path());
  config.DATABASE_BACKEND = "postgresql";
  config.POSTGRES_DSN = pg_->dsn();
  ConnectionOptions options;
  options.sqlite_path = dir.path() / "never.db";
  get_connection(config, options,
                 [](CompatConnection& c) { EXPECT_EQ(c.current_backend(), Backend::kPostgresql); });
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "never.db"));

  // The session's db_url is taken before POSTGRES_DSN (here unreachable).
  config.POSTGRES_DSN = "postgresql://x:y@127.0.0.1:" + std::to_string(closed_port()) + "/x";
  options.session_db_url = pg_->dsn();
  EXPECT_NO_THROW(
      get_connection(config, options, [](CompatConnection& c) { c.execute("SELECT 1"); }));
  options.session_db_url.reset();
  EXPECT_THROW(get_connection(config, options, [](CompatConnection&) {}), DbConnectError);
}

TEST_F(PostgresLayerTest, CommittingAfterAnErrorTheBlockSwallowedIsAFailure) {
  get_postgresql_connection(pg_->dsn(), [](CompatConnection& c) {
    c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)");
    c.execute("INSERT INTO t VALUES (?)", {1});
  });
  EXPECT_THROW(get_postgresql_connection(pg_->dsn(),
                                         [](CompatConnection& c) {
                                           c.execute("INSERT INTO t VALUES (?)", {2});
                                           try {
                                             c.execute("INSERT INTO t VALUES (?)", {1});
                                           } catch (const DbIntegrityError&) {
                                           }
                                         }),
               DbError);
  EXPECT_EQ(get_postgresql_connection(
                pg_->dsn(),
                [](CompatConnection& c) {
                  return (*c.execute("SELECT COUNT(*) FROM t").fetchone())[0].as_int();
                }),
            1);
}

TEST_F(PostgresLayerTest, ServerNoticesDoNotReachStandardError) {
  ::testing::internal::CaptureStderr();
  get_postgresql_connection(pg_->dsn(), [](CompatConnection& c) {
    c.execute("CREATE TABLE IF NOT EXISTS t (a INTEGER)");
    c.execute("CREATE TABLE IF NOT EXISTS t (a INTEGER)");  // NOTICE: already exists
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace orvalis
