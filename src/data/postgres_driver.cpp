// PostgreSQL behind CompatConnection, through libpq: parameters always bound
// (PQexecParams), results in text form, converted by column type.
#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "data/db_driver.h"

namespace orvalis::detail {

namespace {

// Type OIDs of pg_type that get a conversion of their own.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kDateOid = 1082;
constexpr Oid kTimeOid = 1083;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestamptzOid = 1184;
constexpr Oid kTimetzOid = 1266;
constexpr Oid kNumericOid = 1700;

// libpq ends its messages with a newline, which would otherwise show up inside the error text. A
// null pointer gives an empty string.
std::string trimmed(const char* s) {
  std::string out = s ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Picks the exception type from the SQLSTATE, whose first two characters are its class: "23505"
// has class "23" and becomes a DbIntegrityError. A state that matches no case becomes a plain
// DbError.
[[noreturn]] void throw_pg(const std::string& sqlstate, const std::string& message) {
  const std::string cls = sqlstate.substr(0, 2);
  // Must come before the class tests: 08P01 (protocol violation) belongs to class 08 and would
  // otherwise be reported as a lost connection.
  if (sqlstate == "08P01") throw DbStatementError(Backend::kPostgresql, sqlstate, message);
  if (cls == "23") throw DbIntegrityError(Backend::kPostgresql, sqlstate, message);
  if (cls == "08") throw DbConnectError(Backend::kPostgresql, sqlstate, message);
  if (cls == "42") throw DbStatementError(Backend::kPostgresql, sqlstate, message);
  // Class 40 covers serialization failures and deadlocks, 55P03 is a lock that was not available
  // and 57014 a cancelled statement.
  if (cls == "40" || sqlstate == "55P03" || sqlstate == "57014") {
    throw DbBusyError(Backend::kPostgresql, sqlstate, message);
  }
  throw DbError(Backend::kPostgresql, sqlstate, message);
}

[[noreturn]] void throw_closed() {
  throw DbConnectError(Backend::kPostgresql, "08003", "la conexión ya está cerrada");
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// Fails unless the result is a success; a null result or a broken
// connection counts as a lost connection.
void check(PGconn* conn, const PGresult* res) {
  const ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return;
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  std::string message = trimmed(res ? PQresultErrorMessage(res) : PQerrorMessage(conn));
  if (message.empty()) message = trimmed(PQerrorMessage(conn));
  // Without a SQLSTATE the error was raised by libpq itself, not the server, so the connection
  // status decides. An error that carries a state goes to throw_pg even when the connection has
  // also broken.
  if (state == nullptr && PQstatus(conn) == CONNECTION_BAD) {
    throw DbConnectError(Backend::kPostgresql, "08006", message);
  }
  // XX000, the internal error class, stands in when there is no state; throw_pg turns it into a
  // plain DbError.
  throw_pg(state ? state : "XX000", message);
}

// For fixed commands without parameters. The result is owned before check runs, so it is also
// cleared when check throws.
void exec_command(PGconn* conn, const char* sql) {
  ResultPtr res(PQexec(conn, sql));
  check(conn, res.get());
}

// "2024-03-07 09:30:15.123+02" -> "2024-03-07 09:30:15"; "09:30:15.5" ->
// "09:30:15". Values without a time part ("infinity") stay as they are.
std::string drop_fraction_and_offset(std::string_view s, std::size_t time_start) {
  std::size_t end = s.size();
  // The scan must start after the date, whose own '-' would otherwise end the text at the year. In
  // "2024-03-07 09:30:15.123+02" the space is at 10, the scan starts at 11 and stops at the '.' at
  // 19, which keeps the first 19 characters.
  for (std::size_t i = time_start; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.' || c == '+' || c == '-') {
      end = i;
      break;
    }
  }
  return std::string(s.substr(0, end));
}

DbValue convert(const PGresult* res, int row, int col, Oid type) {
  // Has to come first: PQgetvalue returns an empty string for a null, indistinguishable from an
  // empty text.
  if (PQgetisnull(res, row, col)) return {};
  const char* p = PQgetvalue(res, row, col);
  const auto len = static_cast<std::size_t>(PQgetlength(res, row, col));
  std::string_view s(p, len);
  switch (type) {
    case kBoolOid:
      // A boolean arrives as "t" or "f" and leaves as the integer 1 or 0.
      return std::int64_t{s == "t" ? 1 : 0};
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: {
      std::int64_t v = 0;
      std::from_chars(p, p + len, v);
      return v;
    }
    case kFloat4Oid:
    case kFloat8Oid:
    case kNumericOid:
      return std::strtod(std::string(s).c_str(), nullptr);
    case kByteaOid: {
      std::size_t n = 0;
      // libpq allocates the decoded buffer, so it is copied into `bytes` and released with
      // PQfreemem. A null return means that decoding failed, and the text is then handed on as
      // received.
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(p), &n);
      if (raw == nullptr) return std::string(s);
      DbBytes bytes(raw, raw + n);
      PQfreemem(raw);
      return bytes;
    }
    case kTimeOid:
    case kTimetzOid:
      return drop_fraction_and_offset(s, 0);
    case kTimestampOid:
    case kTimestamptzOid: {
      const std::size_t space = s.find(' ');
      if (space == std::string_view::npos) return std::string(s);
      return drop_fraction_and_offset(s, space + 1);
    }
    // A date has no time part to cut, so it is returned as sent, like every type without a case of
    // its own.
    case kDateOid:
    default:
      return std::string(s);
  }
}

// Shared by a connection and its cursors. close() sets `conn` to null, so a cursor that outlives
// its connection finds it closed instead of using a freed handle.
struct PgState {
  PGconn* conn = nullptr;
  // Set by the first execute and cleared by commit, rollback or close. It stays true after a
  // failed statement, since the server's aborted transaction still needs a ROLLBACK.
  bool in_transaction = false;
  ~PgState() {
    if (conn != nullptr) PQfinish(conn);
  }
};

class PgCursor final : public CursorDriver {
 public:
  explicit PgCursor(std::shared_ptr<PgState> state) : state_(std::move(state)) {}

  void execute(std::string_view sql, const DbParams& params) override {
    PGconn* conn = state_->conn;
    if (conn == nullptr) throw_closed();
    // The previous result is dropped before anything can fail. If the statement then throws,
    // `rows_` is still 0 and the fetch methods find no rows.
    result_.reset();
    names_.clear();
    columns_.reset();
    types_.clear();
    next_ = rows_ = 0;
    rowcount_ = -1;

    // The transaction opens with the first statement, reads included. If BEGIN fails the flag
    // stays false and the next execute tries again.
    if (!state_->in_transaction) {
      exec_command(conn, "BEGIN");
      state_->in_transaction = true;
    }

    const std::size_t n = params.size();
    // Keeps the number texts alive until PQexecParams has run. It is sized once and never grows,
    // so the pointers stored in `values` stay valid.
    std::vector<std::string> texts(n);
    std::vector<const char*> values(n, nullptr);
    std::vector<int> lengths(n, 0);
    std::vector<int> formats(n, 0);
    std::vector<Oid> types(n, 0);  // 0: the server infers the type
    for (std::size_t i = 0; i < n; ++i) {
      const DbValue& v = params[i];
      switch (v.storage().index()) {
        // The pointer stays null, which libpq sends as an SQL NULL.
        case 0:
          break;
        case 1:
          texts[i] = std::to_string(v.as_int());
          values[i] = texts[i].c_str();
          types[i] = kInt8Oid;
          break;
        case 2:
          texts[i] = v.text_or("");
          values[i] = texts[i].c_str();
          types[i] = kFloat8Oid;
          break;
        // Text keeps type 0, so the server takes the type from the context: "2024-03-07" can be
        // compared with a date column without a cast.
        case 3:
          values[i] = v.as_text().c_str();
          break;
        default: {
          const DbBytes& b = v.as_bytes();
          values[i] = reinterpret_cast<const char*>(b.data());
          lengths[i] = static_cast<int>(b.size());
          // Format 1 is binary: the bytes travel unescaped, and their length is needed because
          // they may contain zeros. Lengths of text parameters are ignored.
          formats[i] = 1;
          types[i] = kByteaOid;
          break;
        }
      }
    }
    const std::string text(sql);
    // The final 0 asks for results in text form, which convert and for_each_text_row depend on.
    result_.reset(PQexecParams(conn, text.c_str(), static_cast<int>(n), types.data(), values.data(),
                               lengths.data(), formats.data(), 0));
    check(conn, result_.get());

    rows_ = PQntuples(result_.get());
    const int ncols = PQnfields(result_.get());
    names_.reserve(static_cast<std::size_t>(ncols));
    for (int c = 0; c < ncols; ++c) {
      names_.emplace_back(PQfname(result_.get(), c));
      types_.push_back(PQftype(result_.get(), c));
    }
    columns_ = std::make_shared<ResultColumns>(names_);
    // The count is an empty string for commands that have none, such as CREATE TABLE, and
    // `rowcount_` then stays -1. A SELECT reports the number of rows it returned.
    const char* tuples = PQcmdTuples(result_.get());
    if (tuples != nullptr && *tuples != '\0') rowcount_ = std::strtoll(tuples, nullptr, 10);
  }

  std::optional<ResultRow> fetchone() override {
    if (state_->conn == nullptr) throw_closed();
    if (!result_ || next_ >= rows_) return std::nullopt;
    return row_at(next_++);
  }

  std::vector<ResultRow> fetchall() override {
    if (state_->conn == nullptr) throw_closed();
    std::vector<ResultRow> out;
    if (!result_) return out;
    // Only the rows not yet handed out: after two fetchone calls on a result of five, three
    // remain.
    out.reserve(static_cast<std::size_t>(rows_ - next_));
    while (next_ < rows_) out.push_back(row_at(next_++));
    return out;
  }

  // Hands out the server's text without convert, so a boolean is "t" and a timestamp keeps its
  // fraction. The views point into `result_` and the cell vector is reused for each row; the
  // callback must copy what it keeps and must not call execute on this cursor.
  void for_each_text_row(const std::function<void(CompatCursor::TextCells)>& row) override {
    if (state_->conn == nullptr) throw_closed();
    if (!result_) return;
    const PGresult* res = result_.get();
    std::vector<std::optional<std::string_view>> cells(types_.size());
    while (next_ < rows_) {
      // Advanced before the callback, so a row whose callback throws counts as read.
      const int r = next_++;
      for (std::size_t c = 0; c < cells.size(); ++c) {
        const int col = static_cast<int>(c);
        if (PQgetisnull(res, r, col)) {
          cells[c].reset();
        } else {
          cells[c].emplace(PQgetvalue(res, r, col),
                           static_cast<std::size_t>(PQgetlength(res, r, col)));
        }
      }
      row(cells);
    }
  }

  std::int64_t rowcount() const override { return rowcount_; }
  std::optional<std::int64_t> lastrowid() const override { return std::nullopt; }
  const std::vector<std::string>& column_names() const override { return names_; }

 private:
  ResultRow row_at(int r) const {
    std::vector<DbValue> values;
    values.reserve(types_.size());
    for (std::size_t c = 0; c < types_.size(); ++c) {
      values.push_back(convert(result_.get(), r, static_cast<int>(c), types_[c]));
    }
    return ResultRow(columns_, std::move(values));
  }

  std::shared_ptr<PgState> state_;
  ResultPtr result_;
  int rows_ = 0;
  int next_ = 0;
  std::vector<std::string> names_;
  std::vector<Oid> types_;
  std::shared_ptr<const ResultColumns> columns_;
  std::int64_t rowcount_ = -1;
};

class PgConnection final : public ConnectionDriver {
 public:
  explicit PgConnection(std::shared_ptr<PgState> state) : state_(std::move(state)) {}
  ~PgConnection() override { close(); }

  Backend backend() const override { return Backend::kPostgresql; }

  std::unique_ptr<CursorDriver> cursor() override {
    if (state_->conn == nullptr) throw_closed();
    // Cursors share the connection's state and therefore its one transaction: a commit or rollback
    // covers the statements of all of them.
    return std::make_unique<PgCursor>(state_);
  }

  void commit() override {
    if (state_->conn == nullptr) throw_closed();
    if (!state_->in_transaction) return;
    ResultPtr res(PQexec(state_->conn, "COMMIT"));
    // If this throws, the flag is still set, so a later rollback() does send its ROLLBACK.
    check(state_->conn, res.get());
    // Cleared before the status test below, because the server has ended the transaction in either
    // case.
    state_->in_transaction = false;
    // The server answers a COMMIT of a transaction that an earlier error
    // aborted with ROLLBACK: that is a failure, not a success.
    if (std::strcmp(PQcmdStatus(res.get()), "ROLLBACK") == 0) {
      throw DbError(Backend::kPostgresql, "25P02",
                    "la transacción se deshizo por un error anterior dentro del bloque");
    }
  }

  void rollback() override {
    if (state_->conn == nullptr) throw_closed();
    if (!state_->in_transaction) return;
    // Cleared first, so a ROLLBACK that fails is not repeated and the next execute starts with
    // BEGIN.
    state_->in_transaction = false;
    exec_command(state_->conn, "ROLLBACK");
  }

  void close() noexcept override {
    if (state_->conn == nullptr) return;
    PQfinish(state_->conn);  // the server rolls back an open transaction
    state_->conn = nullptr;
    state_->in_transaction = false;
  }

  bool is_open() const override { return state_->conn != nullptr; }
  pg_conn* pg_handle() const override { return state_->conn; }

 private:
  std::shared_ptr<PgState> state_;
};

// Replaces libpq's default processor, which prints server notices to stderr.
void ignore_notice(void*, const char*) {}

// libpq quotes parts of a malformed connection string back in its message;
// make sure the password never travels on in an error text.
std::string without_password(std::string message, const std::string& dsn) {
  char* err = nullptr;
  // Returns null when the DSN cannot be parsed. `secret` then stays empty, and only the whole DSN
  // is masked.
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  std::string secret;
  for (PQconninfoOption* o = opts; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr) secret = o->val;
  }
  if (opts != nullptr) PQconninfoFree(opts);
  // The DSN goes first: masking the password inside it would stop the whole string from matching
  // and leave its other parts in the message.
  for (const std::string& s : {dsn, secret}) {
    if (s.empty()) continue;
    // The search resumes after the three asterisks. With "*" as the password it would otherwise
    // keep finding its own mask and never end.
    for (std::size_t at = message.find(s); at != std::string::npos; at = message.find(s, at + 3)) {
      message.replace(at, s.size(), "***");
    }
  }
  return message;
}

}  // namespace

std::unique_ptr<ConnectionDriver> open_postgres_driver(const std::string& dsn) {
  // Later keywords win, and the DSN comes last: its own connect_timeout or
  // client_encoding overrides these defaults. Without a time-out, a host
  // that drops packets would hold the request thread indefinitely.
  const char* keywords[] = {"connect_timeout", "client_encoding", "dbname", nullptr};
  const char* values[] = {"10", "UTF8", dsn.c_str(), nullptr};
  // The state owns the handle from here on, so the throws below also release it. libpq requires
  // PQfinish even after a failed connection attempt.
  auto state = std::make_shared<PgState>();
  // The last argument, 1, makes libpq expand `dbname` as a full connection string or URI instead
  // of taking it as a plain database name.
  state->conn = PQconnectdbParams(keywords, values, 1);
  // Null only when libpq could not allocate the handle; other failures show in PQstatus.
  if (state->conn == nullptr) {
    throw DbConnectError(Backend::kPostgresql, "08006", "sin memoria para la conexión");
  }
  if (PQstatus(state->conn) != CONNECTION_OK) {
    // libpq's message names host and port, never the password.
    throw DbConnectError(Backend::kPostgresql, "08006",
                         "no se pudo conectar a PostgreSQL: " +
                             without_password(trimmed(PQerrorMessage(state->conn)), dsn));
  }
  PQsetNoticeProcessor(state->conn, ignore_notice, nullptr);
  return std::make_unique<PgConnection>(std::move(state));
}

}  // namespace orvalis::detail
