// Internal: what CompatConnection and CompatCursor need from a driver. One
// implementation per backend (sqlite_driver, postgres_driver). Not part of
// the data layer's interface; include db_backend.h instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/db_backend.h"
#include "data/db_value.h"

namespace orvalis::detail {

class CursorDriver {
 public:
  virtual ~CursorDriver() = default;
  // `sql` is already adapted to the backend.
  virtual void execute(std::string_view sql, const DbParams& params) = 0;
  virtual std::optional<ResultRow> fetchone() = 0;
  virtual std::vector<ResultRow> fetchall() = 0;
  virtual void for_each_text_row(const std::function<void(CompatCursor::TextCells)>& row) = 0;
  virtual std::int64_t rowcount() const = 0;
  virtual std::optional<std::int64_t> lastrowid() const = 0;
  virtual const std::vector<std::string>& column_names() const = 0;
};

class ConnectionDriver {
 public:
  virtual ~ConnectionDriver() = default;
  virtual Backend backend() const = 0;
  virtual std::unique_ptr<CursorDriver> cursor() = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  virtual void close() noexcept = 0;
  virtual bool is_open() const = 0;
  virtual sqlite3* sqlite_handle() const { return nullptr; }
  virtual pg_conn* pg_handle() const { return nullptr; }
};

std::unique_ptr<ConnectionDriver> open_sqlite_driver(const std::filesystem::path& path);
std::unique_ptr<ConnectionDriver> open_postgres_driver(const std::string& dsn);
// An idle WAL connection to an existing file (see open_sqlite_keeper);
// nullptr when it cannot be opened in WAL mode.
std::unique_ptr<ConnectionDriver> open_sqlite_keeper_driver(
    const std::filesystem::path& path) noexcept;

// Shared helper: the first keyword of a statement, upper-cased ("INSERT").
std::string leading_keyword(std::string_view sql);

}  // namespace orvalis::detail
