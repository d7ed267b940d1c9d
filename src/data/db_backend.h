// One SQL dialect over SQLite and PostgreSQL.
//
// Statements are written once with "?" placeholders; adapt_query rewrites them
// for the connection at hand. Every row comes back as a ResultRow whose
// values are already normalised: PostgreSQL dates, times and timestamps
// arrive as the texts "YYYY-MM-DD", "HH:MM:SS" and "YYYY-MM-DD HH:MM:SS"
// (fractions of a second and time-zone offsets dropped), so both backends
// hand out the same shapes.
//
// The backend belongs to the connection, not to the installation: a desktop
// installation configured for SQLite still reaches a clinic's PostgreSQL
// database through an explicit DSN. Dialect decisions follow the
// current_backend() of the connection or cursor at hand.
//
// Connections are never pooled or shared: each scoped use (get_connection)
// opens one on the calling thread, runs one transaction and closes it there.
// A CompatConnection and its cursors must stay on one thread; different
// threads use different connections freely.
//
// Errors: every failure of the drivers is thrown as a DbError subclass (see
// below). Error texts never contain the DSN (it carries a password).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "data/db_value.h"
#include "shell/config.h"

struct sqlite3;
struct pg_conn;

namespace orvalis {

enum class Backend { kSqlite, kPostgresql };

inline constexpr std::string_view kSqliteName = "sqlite";
inline constexpr std::string_view kPostgresqlName = "postgresql";

// "sqlite" or "postgresql".
std::string_view backend_name(Backend backend);

// The configured backend's name: DATABASE_BACKEND trimmed and lower-cased,
// "sqlite" when that is empty. Any name other than "postgresql" means SQLite.
std::string backend_name(const Config& config);
bool is_postgresql(const Config& config);
Backend configured_backend(const Config& config);

// For PostgreSQL, every "?" becomes $1, $2, ... in order: a plain character
// substitution without parsing, so statements hold "?" only as placeholders
// (LIKE patterns travel as parameters). Other backends: unchanged.
std::string adapt_query(std::string_view sql, Backend backend);
std::string adapt_query(std::string_view sql, const Config& config);

// ---- Errors ---------------------------------------------------------------

// Base of every database failure. code() is the SQLSTATE for PostgreSQL and
// the SQLite extended result code's name (e.g. "SQLITE_CONSTRAINT_UNIQUE").
class DbError : public std::runtime_error {
 public:
  DbError(Backend backend, std::string code, const std::string& message)
      : std::runtime_error(message), backend_(backend), code_(std::move(code)) {}
  Backend backend() const { return backend_; }
  const std::string& code() const { return code_; }

 private:
  Backend backend_;
  std::string code_;
};

// No DSN could be found for a PostgreSQL connection, or another setting makes
// the connection impossible before any driver is asked.
class DbConfigError : public DbError {
 public:
  using DbError::DbError;
};

// The database could not be opened or reached, or the connection was lost.
class DbConnectError : public DbError {
 public:
  using DbError::DbError;
};

// An integrity constraint refused the statement (unique, primary key, foreign
// key, not null, check): SQLite's constraint errors, SQLSTATE class 23.
class DbIntegrityError : public DbError {
 public:
  using DbError::DbError;
};

// Another connection held a lock past the wait (SQLite: 5 seconds), or the
// server gave up on a lock (deadlock, lock not available, serialisation).
class DbBusyError : public DbError {
 public:
  using DbError::DbError;
};

// The statement itself is wrong: syntax, unknown table or column, wrong
// number of parameters, more than one statement in one execute.
class DbStatementError : public DbError {
 public:
  using DbError::DbError;
};

// True for an integrity-constraint violation of either backend, false for
// every other error (including other DbErrors).
bool is_integrity_error(const std::exception& error);

// ---- Cursors and connections ----------------------------------------------

namespace detail {
class CursorDriver;
class ConnectionDriver;
}  // namespace detail

// A cursor of one connection. Must not outlive its connection's scoped use;
// once the connection is closed every operation throws DbConnectError.
// Movable, not copyable. Not thread-safe.
class CompatCursor {
 public:
  explicit CompatCursor(std::unique_ptr<detail::CursorDriver> driver, Backend backend);
  CompatCursor(CompatCursor&&) noexcept;
  CompatCursor& operator=(CompatCursor&&) noexcept;
  ~CompatCursor();

  Backend current_backend() const { return backend_; }

  // Adapts the statement to this cursor's backend and runs it with the
  // parameters bound positionally (one per "?"). Returns *this so a fetch
  // can follow. One statement per call. Throws DbError.
  CompatCursor& execute(std::string_view sql, const DbParams& params = {});
  // Runs the statement once per parameter set; rowcount() is the total.
  CompatCursor& executemany(std::string_view sql, const std::vector<DbParams>& param_sets);

  // The next row, or nullopt when there is none.
  std::optional<ResultRow> fetchone();
  // Every remaining row.
  std::vector<ResultRow> fetchall();
  // Calls `row(cells)` for every remaining row, where cells[i] is column
  // i's value as text (nullopt for null; numbers in their decimal form),
  // valid only during the call. No ResultRow is built: for long results of
  // text columns read into a fixed shape. Exceptions of `row` reach the
  // caller; the remaining rows are then left unread.
  using TextCells = std::span<const std::optional<std::string_view>>;
  void for_each_text_row(const std::function<void(TextCells)>& row);

  // Rows changed by the last data-changing statement; -1 when the driver
  // gives no count (e.g. after a SELECT on SQLite, or DDL).
  std::int64_t rowcount() const;
  // SQLite: the id of the row the last INSERT wrote. PostgreSQL gives none
  // (nullopt): use a RETURNING clause.
  std::optional<std::int64_t> lastrowid() const;
  // Column names of the last result, in order (empty before a query).
  const std::vector<std::string>& description() const;

 private:
  std::unique_ptr<detail::CursorDriver> driver_;
  Backend backend_;
  bool many_ = false;  // the last call was executemany
  std::int64_t many_rowcount_ = -1;
};

// One open connection. Closing is idempotent and also happens on
// destruction; closing without commit() discards the open transaction.
// Movable, not copyable. Not thread-safe.
//
// A failed statement: on PostgreSQL it aborts the whole transaction (every
// later statement and the commit fail too); on SQLite only that statement is
// undone. Blocks should let database errors escape rather than carry on.
//
// Transactions start by themselves at the first statement that needs one
// (PostgreSQL: the first statement; SQLite: the first statement that writes,
// which takes the write lock at once so a read-then-write block never fails
// on a stale snapshot). commit() and rollback() end it.
class CompatConnection {
 public:
  explicit CompatConnection(std::unique_ptr<detail::ConnectionDriver> driver);
  CompatConnection(CompatConnection&&) noexcept;
  CompatConnection& operator=(CompatConnection&&) noexcept;
  ~CompatConnection();

  Backend current_backend() const { return backend_; }

  CompatCursor cursor();
  // Shorthand for cursor().execute(sql, params).
  CompatCursor execute(std::string_view sql, const DbParams& params = {});

  void commit();    // throws DbError; the transaction is then still open
  void rollback();  // throws DbError
  // Rolls back, swallowing any error (used on the error path).
  void rollback_quietly() noexcept;
  void close() noexcept;
  bool is_open() const;

  // The driver's own handle, for the few operations the layer does not wrap
  // (the SQLite online backup). Null for the other backend or once closed.
  sqlite3* sqlite_handle() const;
  pg_conn* pg_handle() const;

 private:
  std::unique_ptr<detail::ConnectionDriver> driver_;
  Backend backend_;
};

// ---- Opening --------------------------------------------------------------

// Where a scoped use goes. Empty strings count as absent.
struct ConnectionOptions {
  // SQLite file; absent: the default clinical database (DATABASE_PATH).
  // "" and ":memory:" are SQLite's temporary and in-memory databases.
  std::optional<std::filesystem::path> sqlite_path;
  // An explicit PostgreSQL DSN (URI or key-value string).
  std::optional<std::string> dsn;
  // The session's `db_url` of the web request being handled; unset outside
  // a request.
  std::optional<std::string> session_db_url;
};

// Opens the connection the options name:
//   1. a DSN given -> PostgreSQL with that DSN;
//   2. configured backend "postgresql" -> PostgreSQL with the session's
//      db_url, else POSTGRES_DSN (the SQLite path is ignored); neither ->
//      DbConfigError "No se encontró un DSN de PostgreSQL (ni explícito, ni
//      en sesión, ni POSTGRES_DSN).";
//   3. otherwise SQLite on the path (created when missing).
// Throws DbConnectError when the database cannot be opened or reached.
CompatConnection open_connection(const Config& config, const ConnectionOptions& options);

// SQLite on `path`, whatever the configured backend: 5-second lock wait;
// WAL and synchronous FULL unless the path is "" or ":memory:".
CompatConnection open_sqlite(const std::filesystem::path& path);
// An idle connection to the SQLite file at `path` that only keeps its WAL
// and shared-memory index open: while it lives, the connections that come
// and go find both files in place instead of recreating them (and syncing
// them) on every open, since SQLite removes them when the last connection
// to the file closes. It runs no statement after opening and holds no
// lock that blocks readers, writers or checkpoints. Nullopt when the file
// cannot be opened in WAL mode (a full disk, not a database); callers then
// simply go without. Never throws.
std::optional<CompatConnection> open_sqlite_keeper(const std::filesystem::path& path) noexcept;
// PostgreSQL with exactly `dsn` (non-empty); notices are silenced, and a
// connect time-out of 10 seconds applies unless the DSN sets its own.
CompatConnection open_postgresql(const std::string& dsn);

// Runs `block(conn)` as one transaction on an open connection: commits when
// the block returns, otherwise rolls back and rethrows the block's (or the
// commit's) exception unchanged. The connection is closed in every case.
// Returns what the block returns.
template <typename Block>
decltype(auto) run_scoped(CompatConnection conn, Block&& block) {
  using Result = std::invoke_result_t<Block&, CompatConnection&>;
  try {
    if constexpr (std::is_void_v<Result>) {
      block(conn);
      conn.commit();
      conn.close();
    } else {
      Result result = block(conn);
      conn.commit();
      conn.close();
      return result;
    }
  } catch (...) {
    conn.rollback_quietly();
    conn.close();
    throw;
  }
}

// The scoped use of one connection: open_connection(config, options), then
// run_scoped. An error while opening reaches the caller before the block
// runs.
template <typename Block>
decltype(auto) get_connection(const Config& config, const ConnectionOptions& options,
                              Block&& block) {
  return run_scoped(open_connection(config, options), std::forward<Block>(block));
}

// Scoped uses that bypass the configured-backend rule.
template <typename Block>
decltype(auto) get_sqlite_connection(const std::filesystem::path& path, Block&& block) {
  return run_scoped(open_sqlite(path), std::forward<Block>(block));
}
template <typename Block>
decltype(auto) get_postgresql_connection(const std::string& dsn, Block&& block) {
  return run_scoped(open_postgresql(dsn), std::forward<Block>(block));
}

// The names of the table's columns, through the same cursor; empty for a
// table that does not exist. PostgreSQL: information_schema.columns of
// current_schema(). The table name is always bound, never written into SQL.
std::set<std::string> get_existing_columns(CompatCursor& cursor, std::string_view table);

// The names of the triggers on the table, through the same cursor; empty
// when it has none or does not exist. PostgreSQL: pg_trigger of
// current_schema() (internal triggers included, which carry no name of
// ours). The table name is always bound.
std::set<std::string> get_existing_triggers(CompatCursor& cursor, std::string_view table);

}  // namespace orvalis
