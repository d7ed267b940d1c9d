/*
 * Picks a backend from the configuration and the caller's options, opens it through a driver, and
 * lets statements with "?" placeholders run on either one. open_connection chooses, the driver
 * opens, and CompatConnection wraps the result; the cursors it hands out carry the connection's
 * backend, which decides whether a statement is renumbered and its parameters counted before the
 * driver gets it. Fetches go straight to the driver, while the total of an executemany is kept in
 * the cursor itself. The two schema helpers run on the caller's cursor and so replace whatever
 * result it held.
 */
#include "data/db_backend.h"

#include <algorithm>
#include <cctype>

#include "data/db_driver.h"

namespace orvalis {

namespace {

// Shared by the empty-DSN check in open_postgresql and the exhausted search in open_connection, so
// both report the same text.
constexpr char kNoDsnMessage[] =
    "No se encontró un DSN de PostgreSQL (ni explícito, ni en sesión, ni POSTGRES_DSN).";

// An optional holding "" counts as unset, so open_connection moves on to the next source.
bool given(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

}  // namespace

namespace detail {

// Skips white space and opening parentheses, then collects letters until anything else: " (select
// 1)" gives "SELECT". A statement that starts with another character, or is empty, gives "".
std::string leading_keyword(std::string_view sql) {
  std::size_t i = 0;
  // The casts matter for non-ASCII text: a negative char passed to the cctype functions is
  // undefined behaviour.
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) {
    ++i;
  }
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i]))));
    ++i;
  }
  return word;
}

}  // namespace detail

std::string_view backend_name(Backend backend) {
  return backend == Backend::kPostgresql ? kPostgresqlName : kSqliteName;
}

std::string backend_name(const Config& config) {
  std::string s = config.DATABASE_BACKEND;
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  // base() of the reverse search is one past the last non-space character. A value of spaces alone
  // is already empty here, and both iterators then meet at its end.
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // An unknown name is returned as it is, not replaced by "sqlite"; only configured_backend maps
  // it to SQLite.
  return s.empty() ? std::string(kSqliteName) : s;
}

bool is_postgresql(const Config& config) { return backend_name(config) == kPostgresqlName; }

// The match is exact after trimming and lower-casing: " PostgreSQL " selects PostgreSQL, but
// "postgres" selects SQLite.
Backend configured_backend(const Config& config) {
  return is_postgresql(config) ? Backend::kPostgresql : Backend::kSqlite;
}

// For PostgreSQL "a = ? AND b = ?" becomes "a = $1 AND b = $2". A statement already written with
// $1 and no "?" passes through unchanged.
std::string adapt_query(std::string_view sql, Backend backend) {
  if (backend != Backend::kPostgresql) return std::string(sql);
  std::string out;
  // The first nine markers add one byte each and the next ones two, so 12 placeholders need 15
  // extra bytes; a longer statement just reallocates.
  out.reserve(sql.size() + 16);
  int n = 0;
  for (char c : sql) {
    if (c == '?') {
      out.push_back('$');
      out += std::to_string(++n);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Follows the configured backend, which differs from the connection's when an explicit DSN is used
// on a SQLite installation; use the other overload with current_backend() there.
std::string adapt_query(std::string_view sql, const Config& config) {
  return adapt_query(sql, configured_backend(config));
}

// The pointer form of dynamic_cast yields null for an unrelated exception, where the reference
// form would throw.
bool is_integrity_error(const std::exception& error) {
  return dynamic_cast<const DbIntegrityError*>(&error) != nullptr;
}

// ---- CompatCursor -----------------------------------------------------------

CompatCursor::CompatCursor(std::unique_ptr<detail::CursorDriver> driver, Backend backend)
    : driver_(std::move(driver)), backend_(backend) {}
// Defaulted here and not in the header because destroying the unique_ptr needs the complete
// CursorDriver, which the header only forward-declares.
CompatCursor::CompatCursor(CompatCursor&&) noexcept = default;
CompatCursor& CompatCursor::operator=(CompatCursor&&) noexcept = default;
CompatCursor::~CompatCursor() = default;

namespace {

// libpq reports a parameter-count mismatch as a protocol violation; the
// caller's mistake is the statement, so say so before sending it.
void check_param_count(std::string_view sql, const DbParams& params) {
  // Counts the same raw character that adapt_query replaces, so the count always equals the
  // highest $n it will produce.
  const auto n = static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?'));
  if (n != params.size()) {
    throw DbStatementError(Backend::kPostgresql, "08P01",
                           "la sentencia usa " + std::to_string(n) + " parámetros y se dieron " +
                               std::to_string(params.size()));
  }
}

}  // namespace

CompatCursor& CompatCursor::execute(std::string_view sql, const DbParams& params) {
  // Cleared before the driver runs, so rowcount() stops reporting an earlier executemany even if
  // this statement throws.
  many_ = false;
  if (backend_ == Backend::kPostgresql) {
    // Must look at the original text: once adapted, it holds no "?" to count.
    check_param_count(sql, params);
    driver_->execute(adapt_query(sql, backend_), params);
  } else {
    driver_->execute(sql, params);
  }
  return *this;
}

CompatCursor& CompatCursor::executemany(std::string_view sql,
                                        const std::vector<DbParams>& param_sets) {
  // Adapted once for all sets, since the text does not depend on the values.
  const std::string adapted = adapt_query(sql, backend_);
  std::int64_t total = 0;
  bool counted = false;
  for (const auto& params : param_sets) {
    // Checked set by set, so the sets before a mismatched one have already run when this throws;
    // undoing them is left to the transaction's rollback.
    if (backend_ == Backend::kPostgresql) check_param_count(sql, params);
    driver_->execute(adapted, params);
    if (driver_->rowcount() >= 0) {
      total += driver_->rowcount();
      counted = true;
    }
  }
  // Keeps "no rows changed" apart from "no count given": driver counts of 1, -1 and 2 total 3,
  // while all -1, or an empty list of sets, gives -1.
  many_rowcount_ = counted ? total : -1;
  many_ = true;
  return *this;
}

std::optional<ResultRow> CompatCursor::fetchone() { return driver_->fetchone(); }
std::vector<ResultRow> CompatCursor::fetchall() { return driver_->fetchall(); }
void CompatCursor::for_each_text_row(const std::function<void(TextCells)>& row) {
  driver_->for_each_text_row(row);
}

std::int64_t CompatCursor::rowcount() const { return many_ ? many_rowcount_ : driver_->rowcount(); }

std::optional<std::int64_t> CompatCursor::lastrowid() const { return driver_->lastrowid(); }

const std::vector<std::string>& CompatCursor::description() const {
  return driver_->column_names();
}

// ---- CompatConnection -------------------------------------------------------

CompatConnection::CompatConnection(std::unique_ptr<detail::ConnectionDriver> driver)
    : driver_(std::move(driver)), backend_(driver_->backend()) {}
// A moved-from connection holds a null driver. is_open, close, rollback_quietly and the handle
// getters allow for that; cursor, execute, commit and rollback need a live one.
CompatConnection::CompatConnection(CompatConnection&&) noexcept = default;
CompatConnection& CompatConnection::operator=(CompatConnection&&) noexcept = default;
CompatConnection::~CompatConnection() = default;  // the driver closes itself

CompatCursor CompatConnection::cursor() { return CompatCursor(driver_->cursor(), backend_); }

CompatCursor CompatConnection::execute(std::string_view sql, const DbParams& params) {
  CompatCursor cur = cursor();
  cur.execute(sql, params);
  // Returns the local and not the reference execute gives back, because a cursor can be moved but
  // not copied.
  return cur;
}

void CompatConnection::commit() { driver_->commit(); }
void CompatConnection::rollback() { driver_->rollback(); }

// run_scoped calls this while handling an exception, so nothing may escape: a throw out of a
// noexcept function ends the process.
void CompatConnection::rollback_quietly() noexcept {
  if (!driver_ || !driver_->is_open()) return;
  try {
    driver_->rollback();
  } catch (...) {
    // The original error is what the caller needs; a connection that cannot
    // even roll back is closed right after, which discards the transaction.
  }
}

void CompatConnection::close() noexcept {
  if (driver_) driver_->close();
}

bool CompatConnection::is_open() const { return driver_ && driver_->is_open(); }
sqlite3* CompatConnection::sqlite_handle() const {
  return driver_ ? driver_->sqlite_handle() : nullptr;
}
pg_conn* CompatConnection::pg_handle() const { return driver_ ? driver_->pg_handle() : nullptr; }

// ---- Opening ----------------------------------------------------------------

CompatConnection open_sqlite(const std::filesystem::path& path) {
  return CompatConnection(detail::open_sqlite_driver(path));
}

std::optional<CompatConnection> open_sqlite_keeper(const std::filesystem::path& path) noexcept {
  auto driver = detail::open_sqlite_keeper_driver(path);
  // Tested before wrapping, because the CompatConnection constructor asks the driver for its
  // backend straight away.
  if (!driver) return std::nullopt;
  try {
    return CompatConnection(std::move(driver));
  } catch (...) {
    return std::nullopt;
  }
}

CompatConnection open_postgresql(const std::string& dsn) {
  // Stopped here because libpq takes an empty connection string to mean its defaults and could
  // reach some other database.
  if (dsn.empty()) throw DbConfigError(Backend::kPostgresql, "08001", kNoDsnMessage);
  return CompatConnection(detail::open_postgres_driver(dsn));
}

// On a SQLite installation a session_db_url alone changes nothing: it is read only when PostgreSQL
// is configured, while an explicit DSN is tested first and wins under either setting.
CompatConnection open_connection(const Config& config, const ConnectionOptions& options) {
  if (given(options.dsn)) return open_postgresql(*options.dsn);
  if (is_postgresql(config)) {
    // The session's database wins over the installation's setting.
    if (given(options.session_db_url)) return open_postgresql(*options.session_db_url);
    if (!config.POSTGRES_DSN.empty()) return open_postgresql(config.POSTGRES_DSN);
    // Throws instead of falling through to SQLite, which would send the work to a local file
    // unnoticed.
    throw DbConfigError(Backend::kPostgresql, "08001", kNoDsnMessage);
  }
  // Only an absent path takes the default; a present but empty one is passed on, since "" has a
  // meaning of its own to SQLite.
  return open_sqlite(options.sqlite_path.value_or(config.DATABASE_PATH));
}

std::set<std::string> get_existing_columns(CompatCursor& cursor, std::string_view table) {
  if (cursor.current_backend() == Backend::kPostgresql) {
    // Written with "?" on this branch too, since execute turns it into $1.
    cursor.execute(
        "SELECT column_name FROM information_schema.columns "
        "WHERE table_schema = current_schema() AND table_name = ? ORDER BY ordinal_position",
        {table});
  } else {
    // The table-valued form of PRAGMA table_info takes the name as a bound
    // parameter, so no name is ever spliced into the statement.
    cursor.execute("SELECT name FROM pragma_table_info(?)", {table});
  }
  // The set orders names alphabetically and does not keep the table's column order. Reading to the
  // end leaves no rows on the cursor.
  std::set<std::string> names;
  while (auto row = cursor.fetchone()) names.insert((*row)[0].text_or(""));
  return names;
}

std::set<std::string> get_existing_triggers(CompatCursor& cursor, std::string_view table) {
  if (cursor.current_backend() == Backend::kPostgresql) {
    // Trigger names are unique only within a table, and table names only within a schema, so both
    // joins are needed to keep out the triggers of a namesake table in another schema.
    cursor.execute(
        "SELECT t.tgname FROM pg_catalog.pg_trigger t JOIN pg_catalog.pg_class c ON c.oid = "
        "t.tgrelid JOIN pg_catalog.pg_namespace s ON s.oid = c.relnamespace "
        "WHERE s.nspname = current_schema() AND c.relname = ?",
        {table});
  } else {
    cursor.execute("SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ?",
                   {table});
  }
  std::set<std::string> names;
  while (auto row = cursor.fetchone()) names.insert((*row)[0].text_or(""));
  return names;
}

}  // namespace orvalis
