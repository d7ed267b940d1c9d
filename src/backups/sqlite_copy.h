// Consistent copies of SQLite files through SQLite's online backup API, the
// checks of the restore drill, and the replacement of a live database.
//
// Every function opens its own connections and closes them before it
// returns. Thread-safe. Failures are thrown as SqliteCopyError with a
// message that reads well after "Error al restaurar backup: " or in a
// sweep's warnings.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

namespace orvalis {

class SqliteCopyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Rows per table (user tables, by name).
using RowCounts = std::map<std::string, std::int64_t>;

// Copies the database at `source` to `dest` as it stood at one moment: the
// pages are read in one read transaction of the source, so the copy holds
// every transaction committed before the copy began and nothing half-done,
// while other connections go on writing (write-ahead log). The copy is
// written to a hidden temporary file beside `dest` (not a backup name),
// flushed to disk and renamed to `dest`, so `dest` never exists half
// written. It gets the source's modification time (as found before the
// copy) and permission bits. Returns the row counts of that same snapshot.
// Throws SqliteCopyError (nothing is left at `dest` then).
RowCounts copy_sqlite_consistent(const std::filesystem::path& source,
                                 const std::filesystem::path& dest);

// The drill of a `.db` backup: opened read-only, `PRAGMA integrity_check`
// must answer "ok" and, when `expected` is given, every table must hold
// exactly that many rows. Returns an empty text when it passes, else what
// failed (in Spanish). Never throws.
std::string check_sqlite_backup(const std::filesystem::path& backup, const RowCounts* expected);

// The drill of a `.sql` dump: its last line must be pg_dump's closing
// marker "-- PostgreSQL database dump complete". Empty text when it passes.
std::string check_sql_dump(const std::filesystem::path& dump);

// Replaces the content of the SQLite database at `target` with the one at
// `backup`, atomically for every other connection: they see the old or the
// new database, never a mix.
//
// When `target` is a database, the pages are written into it through the
// online backup API in one write transaction of its own (its write-ahead
// log included, so no journal of the old content can later apply to the
// new). When `target` is missing or is not a readable database, the backup
// is copied beside it, flushed to disk and renamed over it, after removing
// any `-wal`, `-shm` and `-journal` left of the old file. Throws
// SqliteCopyError; `target` is then unchanged.
void replace_sqlite_database(const std::filesystem::path& backup,
                             const std::filesystem::path& target);

// Quick structural check of a file before it replaces a database: empty
// text when SQLite reads it as a database that passes `PRAGMA quick_check`.
std::string quick_check_sqlite(const std::filesystem::path& path);

}  // namespace orvalis
