// SQLite behind CompatConnection: one sqlite3 handle per connection, opened
// without SQLite's own mutex (a connection stays on one thread).
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "data/db_driver.h"

namespace orvalis::detail {

namespace {

constexpr int kBusyTimeoutMs = 5000;

std::string code_name(int rc) {
  switch (rc) {
    case SQLITE_CONSTRAINT_UNIQUE:
      return "SQLITE_CONSTRAINT_UNIQUE";
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return "SQLITE_CONSTRAINT_PRIMARYKEY";
    case SQLITE_CONSTRAINT_NOTNULL:
      return "SQLITE_CONSTRAINT_NOTNULL";
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      return "SQLITE_CONSTRAINT_FOREIGNKEY";
    case SQLITE_CONSTRAINT_CHECK:
      return "SQLITE_CONSTRAINT_CHECK";
    default:
      break;
  }
  switch (rc & 0xff) {
    case SQLITE_ERROR:
      return "SQLITE_ERROR";
    case SQLITE_BUSY:
      return "SQLITE_BUSY";
    case SQLITE_LOCKED:
      return "SQLITE_LOCKED";
    case SQLITE_READONLY:
      return "SQLITE_READONLY";
    case SQLITE_IOERR:
      return "SQLITE_IOERR";
    case SQLITE_CORRUPT:
      return "SQLITE_CORRUPT";
    case SQLITE_FULL:
      return "SQLITE_FULL";
    case SQLITE_CANTOPEN:
      return "SQLITE_CANTOPEN";
    case SQLITE_CONSTRAINT:
      return "SQLITE_CONSTRAINT";
    case SQLITE_MISMATCH:
      return "SQLITE_MISMATCH";
    case SQLITE_RANGE:
      return "SQLITE_RANGE";
    case SQLITE_NOTADB:
      return "SQLITE_NOTADB";
    default:
      return "SQLITE_" + std::to_string(rc);
  }
}

[[noreturn]] void throw_sqlite(int rc, const std::string& message) {
  const std::string code = code_name(rc);
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
      throw DbIntegrityError(Backend::kSqlite, code, message);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      throw DbBusyError(Backend::kSqlite, code, message);
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
      throw DbConnectError(Backend::kSqlite, code, message);
    case SQLITE_ERROR:
    case SQLITE_RANGE:
    case SQLITE_MISMATCH:
      throw DbStatementError(Backend::kSqlite, code, message);
    default:
      throw DbError(Backend::kSqlite, code, message);
  }
}

[[noreturn]] void throw_closed() {
  throw DbConnectError(Backend::kSqlite, "SQLITE_MISUSE", "la conexión ya está cerrada");
}

void exec_or_throw(sqlite3* db, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw_sqlite(sqlite3_extended_errcode(db), message);
  }
}

class SqliteCursor;

// Shared by a connection and its cursors, so that a cursor that outlives
// its connection only ever sees "closed", never a dangling handle.
struct SqliteState {
  sqlite3* db = nullptr;
  std::set<SqliteCursor*> cursors;
  ~SqliteState() {
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

class SqliteCursor final : public CursorDriver {
 public:
  explicit SqliteCursor(std::shared_ptr<SqliteState> state) : state_(std::move(state)) {
    state_->cursors.insert(this);
  }
  ~SqliteCursor() override {
    release();
    state_->cursors.erase(this);
  }

  // Ends the current statement; any rows not fetched are dropped.
  void release() noexcept {
    if (stmt_ != nullptr) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
    positioned_ = false;
  }

  void execute(std::string_view sql, const DbParams& params) override {
    release();
    sqlite3* db = state_->db;
    if (db == nullptr) throw_closed();
    columns_.reset();
    names_.clear();
    rowcount_ = -1;

    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &stmt_, &tail);
    if (rc != SQLITE_OK) throw_sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
    if (stmt_ == nullptr) return;  // only blanks or comments
    ensure_single_statement(db, sql, tail);
    bind_all(db, params);

    // The first statement that writes opens the transaction and takes the
    // write lock at once (waiting up to the busy time-out): a deferred
    // transaction that read first could otherwise fail on a stale snapshot
    // without waiting at all.
    // Transaction control written by the caller (BEGIN IMMEDIATE to take
    // the lock before a check) is left to itself.
    const std::string kw = leading_keyword(sql);
    const bool controls_transaction = kw == "BEGIN" || kw == "COMMIT" || kw == "END" ||
                                      kw == "ROLLBACK" || kw == "SAVEPOINT" || kw == "RELEASE";
    if (!controls_transaction && !sqlite3_stmt_readonly(stmt_) && sqlite3_get_autocommit(db)) {
      try {
        exec_or_throw(db, "BEGIN IMMEDIATE");
      } catch (...) {
        release();
        throw;
      }
    }

    rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
      positioned_ = true;
    } else if (rc != SQLITE_DONE) {
      fail(db);
    }
    const int ncols = sqlite3_column_count(stmt_);
    names_.reserve(static_cast<std::size_t>(ncols));
    for (int i = 0; i < ncols; ++i) names_.emplace_back(sqlite3_column_name(stmt_, i));
    columns_ = std::make_shared<ResultColumns>(names_);

    const bool changes_rows = kw == "INSERT" || kw == "UPDATE" || kw == "DELETE" || kw == "REPLACE";
    if (rc == SQLITE_DONE) {
      if (changes_rows) rowcount_ = sqlite3_changes64(db);
      if (kw == "INSERT" || kw == "REPLACE") lastrowid_ = sqlite3_last_insert_rowid(db);
      release();
    }
  }

  std::optional<ResultRow> fetchone() override {
    if (state_->db == nullptr) throw_closed();
    if (stmt_ == nullptr) return std::nullopt;
    if (!positioned_) {
      int rc = sqlite3_step(stmt_);
      if (rc == SQLITE_DONE) {
        release();
        return std::nullopt;
      }
      if (rc != SQLITE_ROW) fail(state_->db);
    }
    positioned_ = false;
    return current_row();
  }

  std::vector<ResultRow> fetchall() override {
    std::vector<ResultRow> rows;
    while (auto row = fetchone()) rows.push_back(std::move(*row));
    return rows;
  }

  void for_each_text_row(const std::function<void(CompatCursor::TextCells)>& row) override {
    if (state_->db == nullptr) throw_closed();
    if (stmt_ == nullptr) return;
    std::vector<std::optional<std::string_view>> cells(names_.size());
    while (true) {
      if (!positioned_) {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_DONE) {
          release();
          return;
        }
        if (rc != SQLITE_ROW) fail(state_->db);
      }
      positioned_ = false;
      for (std::size_t c = 0; c < cells.size(); ++c) {
        const int col = static_cast<int>(c);
        // A null pointer is a null value, or else an empty blob or a failed
        // conversion: the type is asked only then (one call less per cell
        // on lists of 100 000 rows).
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        if (p != nullptr) {
          cells[c].emplace(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
        } else if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) {
          cells[c].reset();
        } else if (sqlite3_errcode(state_->db) == SQLITE_NOMEM) {
          fail(state_->db);
        } else {
          cells[c].emplace();
        }
      }
      row(cells);
    }
  }

  std::int64_t rowcount() const override { return rowcount_; }
  std::optional<std::int64_t> lastrowid() const override { return lastrowid_; }
  const std::vector<std::string>& column_names() const override { return names_; }

 private:
  void ensure_single_statement(sqlite3* db, std::string_view sql, const char* tail) {
    const char* end = sql.data() + sql.size();
    if (tail == nullptr || tail >= end) return;
    sqlite3_stmt* extra = nullptr;
    const char* rest = nullptr;
    int rc = sqlite3_prepare_v3(db, tail, static_cast<int>(end - tail), 0, &extra, &rest);
    const bool more = rc != SQLITE_OK || extra != nullptr;
    sqlite3_finalize(extra);
    if (more) {
      release();
      throw DbStatementError(Backend::kSqlite, "SQLITE_MISUSE",
                             "solo se puede ejecutar una sentencia por vez");
    }
  }

  void bind_all(sqlite3* db, const DbParams& params) {
    const int expected = sqlite3_bind_parameter_count(stmt_);
    if (expected != static_cast<int>(params.size())) {
      release();
      throw DbStatementError(Backend::kSqlite, "SQLITE_RANGE",
                             "la sentencia usa " + std::to_string(expected) +
                                 " parámetros y se dieron " + std::to_string(params.size()));
    }
    for (int i = 0; i < expected; ++i) {
      const DbValue& v = params[static_cast<std::size_t>(i)];
      int rc = SQLITE_OK;
      switch (v.storage().index()) {
        case 0:
          rc = sqlite3_bind_null(stmt_, i + 1);
          break;
        case 1:
          rc = sqlite3_bind_int64(stmt_, i + 1, v.as_int());
          break;
        case 2:
          rc = sqlite3_bind_double(stmt_, i + 1, v.as_real());
          break;
        case 3: {
          const std::string& s = v.as_text();
          rc = sqlite3_bind_text64(stmt_, i + 1, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
        default: {
          const DbBytes& b = v.as_bytes();
          rc = sqlite3_bind_blob64(stmt_, i + 1, b.data(), b.size(), SQLITE_TRANSIENT);
          break;
        }
      }
      if (rc != SQLITE_OK) fail(db);
    }
  }

  [[noreturn]] void fail(sqlite3* db) {
    const int rc = sqlite3_extended_errcode(db);
    std::string message = sqlite3_errmsg(db);
    release();
    throw_sqlite(rc, message);
  }

  ResultRow current_row() const {
    const auto n = static_cast<int>(names_.size());
    std::vector<DbValue> values;
    values.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER:
          values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)));
          break;
        case SQLITE_FLOAT:
          values.emplace_back(sqlite3_column_double(stmt_, i));
          break;
        case SQLITE_TEXT: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
          values.emplace_back(
              std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))));
          break;
        }
        case SQLITE_BLOB: {
          const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
          const auto len = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
          values.emplace_back(p == nullptr ? DbBytes{} : DbBytes(p, p + len));
          break;
        }
        default:
          values.emplace_back();
          break;
      }
    }
    return ResultRow(columns_, std::move(values));
  }

  std::shared_ptr<SqliteState> state_;
  sqlite3_stmt* stmt_ = nullptr;
  bool positioned_ = false;  // stepped onto a row not yet handed out
  std::vector<std::string> names_;
  std::shared_ptr<const ResultColumns> columns_;
  std::int64_t rowcount_ = -1;
  std::optional<std::int64_t> lastrowid_;
};

class SqliteConnection final : public ConnectionDriver {
 public:
  explicit SqliteConnection(std::shared_ptr<SqliteState> state) : state_(std::move(state)) {}
  ~SqliteConnection() override { close(); }

  Backend backend() const override { return Backend::kSqlite; }

  std::unique_ptr<CursorDriver> cursor() override {
    if (state_->db == nullptr) throw_closed();
    return std::make_unique<SqliteCursor>(state_);
  }

  void commit() override {
    if (state_->db == nullptr) throw_closed();
    release_cursors();
    if (!sqlite3_get_autocommit(state_->db)) exec_or_throw(state_->db, "COMMIT");
  }

  void rollback() override {
    if (state_->db == nullptr) throw_closed();
    release_cursors();
    if (!sqlite3_get_autocommit(state_->db)) exec_or_throw(state_->db, "ROLLBACK");
  }

  void close() noexcept override {
    if (state_->db == nullptr) return;
    release_cursors();
    // Every statement is finalised above, so the handle closes right here
    // (an open transaction is rolled back by SQLite).
    sqlite3_close_v2(state_->db);
    state_->db = nullptr;
  }

  bool is_open() const override { return state_->db != nullptr; }
  sqlite3* sqlite_handle() const override { return state_->db; }

 private:
  void release_cursors() noexcept {
    for (SqliteCursor* c : state_->cursors) c->release();
  }

  std::shared_ptr<SqliteState> state_;
};

}  // namespace

namespace {

// Opens `name` (read-write, created when missing); throws DbConnectError.
void open_handle(SqliteState& state, const std::string& name) {
  const int rc =
      sqlite3_open_v2(name.c_str(), &state.db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = state.db ? sqlite3_errmsg(state.db) : sqlite3_errstr(rc);
    // The state's destructor closes the half-open handle.
    throw DbConnectError(Backend::kSqlite, code_name(rc),
                         "no se pudo abrir la base de datos SQLite: " + message);
  }
  sqlite3_extended_result_codes(state.db, 1);
  sqlite3_busy_timeout(state.db, kBusyTimeoutMs);
}

// A failure of the storage under the file (a full disk, an I/O error on
// the shared-memory index) rather than of the database itself.
bool is_storage_failure(const DbError& e) {
  const std::string& code = e.code();
  return code.starts_with("SQLITE_IOERR") || code == "SQLITE_FULL";
}

}  // namespace

std::unique_ptr<ConnectionDriver> open_sqlite_driver(const std::filesystem::path& path) {
  auto state = std::make_shared<SqliteState>();
  const std::string name = path.string();
  open_handle(*state, name);
  if (!name.empty() && name != ":memory:") {
    try {
      try {
        exec_or_throw(state->db, "PRAGMA journal_mode=WAL");
      } catch (const DbError& e) {
        if (!is_storage_failure(e)) throw;
        // In WAL mode every connection maps a shared-memory index file
        // next to the database, which the first reader creates and grows:
        // on a full disk that fails, though reading needs no space. Kept in
        // this connection's own memory instead (exclusive locking, set
        // before the first access), the database reads as usual; writes
        // then fail with their own error, and other connections wait for
        // this one to close.
        sqlite3_close_v2(state->db);
        state->db = nullptr;
        open_handle(*state, name);
        exec_or_throw(state->db, "PRAGMA locking_mode=EXCLUSIVE");
        exec_or_throw(state->db, "SELECT count(*) FROM sqlite_master");
      }
      exec_or_throw(state->db, "PRAGMA synchronous=FULL");
      // No memory-mapped reads: every use opens a new connection, and a
      // connection maps the file afresh, faults its pages in (each fault
      // mapping its neighbours too) and unmaps them at close, which in a
      // process of many threads also makes every other thread's faults
      // wait. Measured under 16 connections on two cores (2 000 patients):
      // reading through the connection's own page cache answered the
      // dashboard 25-50% faster, the patient list and the search 25-30%.
      exec_or_throw(state->db, "PRAGMA mmap_size=0");
    } catch (const DbError& e) {
      // A file that is not a database fails here, not at open.
      if (dynamic_cast<const DbBusyError*>(&e) != nullptr) throw;
      throw DbConnectError(Backend::kSqlite, e.code(),
                           "no se pudo abrir la base de datos SQLite: " + std::string(e.what()));
    }
  }
  return std::make_unique<SqliteConnection>(std::move(state));
}

std::unique_ptr<ConnectionDriver> open_sqlite_keeper_driver(
    const std::filesystem::path& path) noexcept {
  try {
    auto state = std::make_shared<SqliteState>();
    open_handle(*state, path.string());
    // Setting the mode reads the header, which opens the WAL and maps the
    // shared-memory index; the handle then stays idle, holding no lock
    // but the shared one SQLite takes on the index, so checkpoints and
    // writers on other connections go on as before. Never the exclusive
    // fallback of open_sqlite_driver: that would lock every other
    // connection out.
    exec_or_throw(state->db, "PRAGMA journal_mode=WAL");
    return std::make_unique<SqliteConnection>(std::move(state));
  } catch (...) {
    return nullptr;
  }
}

}  // namespace orvalis::detail
