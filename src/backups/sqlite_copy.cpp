#include "backups/sqlite_copy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace orvalis {
namespace fs = std::filesystem;

namespace {

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, Closer>;

std::string db_message(sqlite3* db, int rc) {
  return db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
}

// Opens `path` (a plain path, or a "file:" URI with `uri`); throws.
Connection open_db(const fs::path& path, int flags, bool uri = false) {
  sqlite3* raw = nullptr;
  const std::string name = uri ? path.string() : path.string();
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags | (uri ? SQLITE_OPEN_URI : 0), nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) {
    throw SqliteCopyError("no se pudo abrir " + path.filename().string() + ": " +
                          db_message(raw, rc));
  }
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

// A read-only view of a file nobody writes: no -wal/-shm is created beside it.
Connection open_immutable(const fs::path& path) {
  std::string uri = "file:";
  for (char c : path.string()) {
    // Characters that mean something in a URI are percent-encoded.
    if (c == '?' || c == '#' || c == '%') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      uri += buf;
    } else {
      uri += c;
    }
  }
  uri += "?mode=ro&immutable=1";
  return open_db(uri, SQLITE_OPEN_READONLY, true);
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqliteCopyError(msg);
  }
}

// Every row's first column of a query, as text.
std::vector<std::string> first_column(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    throw SqliteCopyError(sqlite3_errmsg(db));
  }
  std::vector<std::string> out;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) throw SqliteCopyError(sqlite3_errmsg(db));
  return out;
}

std::string quote_identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

RowCounts count_rows(sqlite3* db) {
  RowCounts counts;
  for (const std::string& table :
       first_column(db,
                    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                    "'sqlite\\_%' ESCAPE '\\' ORDER BY name")) {
    const auto n = first_column(db, "SELECT count(*) FROM " + quote_identifier(table));
    counts[table] = n.empty() ? 0 : std::stoll(n.front());
  }
  return counts;
}

// Runs a backup from `src` into `dest` in one step, waiting out locks held
// by other connections for a while.
void run_backup(sqlite3* dest, sqlite3* src) {
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", src, "main");
  if (backup == nullptr) throw SqliteCopyError(sqlite3_errmsg(dest));
  int rc;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    rc = sqlite3_backup_step(backup, -1);
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    break;
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) throw SqliteCopyError(sqlite3_errstr(rc));
}

void fsync_path(const fs::path& path, bool directory) {
  const int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) throw SqliteCopyError("no se pudo abrir " + path.string() + " para sincronizar");
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0 && !directory) throw SqliteCopyError("no se pudo sincronizar " + path.string());
}

fs::path hidden_sibling(const fs::path& path, std::string_view suffix) {
  return path.parent_path() / ("." + path.filename().string() + std::string(suffix));
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Byte copy of `from` into a new file at `to`, flushed to disk.
void copy_bytes_synced(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec)
    throw SqliteCopyError("no se pudo copiar " + from.filename().string() + ": " + ec.message());
  fsync_path(to, false);
}

bool is_readable_database(const fs::path& path) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(raw);
    return false;
  }
  Connection db(raw);
  sqlite3_busy_timeout(raw, 5000);
  const int rc = sqlite3_exec(raw, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  // A lock held elsewhere means a live database, which the backup API handles.
  return rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

// The database file's first 100 bytes (its header), or "" when it has none,
// read through `db`'s own handle on the file. Never through a descriptor of
// our own: closing any descriptor of a file drops every POSIX lock this
// process holds on it, including the shared lock that SQLite's idle WAL
// connections keep to tell other programs the file is in use. Without it,
// the next program to close the file takes itself for its last user and
// folds and deletes the log under our open connections, which from then on
// fail with "disk I/O error".
std::string read_header(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return "";
  }
  std::string header(100, '\0');
  if (file->pMethods->xRead(file, header.data(), 100, 0) != SQLITE_OK ||
      !header.starts_with(std::string_view("SQLite format 3\0", 16))) {
    return "";
  }
  return header;
}

// Writing the copy counts as one more change of it: SQLite bumps its change
// counter and the matching "version valid for" field (bytes 24-27 and
// 92-95). The source's own pair is put back, so a copy of a database at
// rest equals it byte for byte; the pair stays consistent either way.
void restore_change_counter(const fs::path& copy, const std::string& source_header) {
  if (source_header.empty()) return;
  std::fstream f(copy, std::ios::binary | std::ios::in | std::ios::out);
  if (!f) return;
  f.seekp(24);
  f.write(source_header.data() + 24, 4);
  f.seekp(92);
  f.write(source_header.data() + 92, 4);
}

}  // namespace

RowCounts copy_sqlite_consistent(const fs::path& source, const fs::path& dest) {
  std::error_code ec;
  const auto mtime = fs::last_write_time(source, ec);
  if (ec) throw SqliteCopyError(source.string() + " no existe");
  const auto perms = fs::status(source, ec).permissions();

  const fs::path partial = hidden_sibling(dest, ".parcial");
  remove_quietly(partial);
  RowCounts counts;
  std::string source_header;
  try {
    {
      Connection src = open_db(source, SQLITE_OPEN_READWRITE);
      Connection out = open_db(partial, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      // The copy is made durable once, at the end, not page by page.
      exec(out.get(), "PRAGMA synchronous=OFF");
      // The counts and the pages come from one read transaction: the
      // backup step reuses the transaction already open on the source.
      exec(src.get(), "BEGIN");
      counts = count_rows(src.get());
      source_header = read_header(src.get());
      run_backup(out.get(), src.get());
      exec(src.get(), "COMMIT");
    }
    restore_change_counter(partial, source_header);
    fsync_path(partial, false);
    fs::permissions(partial, perms, fs::perm_options::replace);
    fs::last_write_time(partial, mtime);
    fs::rename(partial, dest);
    fsync_path(dest.parent_path(), true);
  } catch (const fs::filesystem_error& e) {
    remove_quietly(partial);
    throw SqliteCopyError(e.code().message());
  } catch (...) {
    remove_quietly(partial);
    throw;
  }
  return counts;
}

std::string check_sqlite_backup(const fs::path& backup, const RowCounts* expected) {
  try {
    Connection db = open_immutable(backup);
    const auto result = first_column(db.get(), "PRAGMA integrity_check");
    if (result.empty() || result.front() != "ok") {
      return "la verificación de integridad falló: " + (result.empty() ? "" : result.front());
    }
    if (expected != nullptr) {
      const RowCounts found = count_rows(db.get());
      for (const auto& [table, n] : *expected) {
        const auto it = found.find(table);
        const std::int64_t got = it == found.end() ? -1 : it->second;
        if (got != n) {
          return "la tabla " + table + " tiene " + std::to_string(got) + " filas, se esperaban " +
                 std::to_string(n);
        }
      }
    }
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string check_sql_dump(const fs::path& dump) {
  static constexpr std::string_view kMarker = "-- PostgreSQL database dump complete";
  std::ifstream in(dump, std::ios::binary);
  if (!in) return "no se pudo abrir el volcado";
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff tail = std::min<std::streamoff>(size, 512);
  in.seekg(size - tail);
  std::string text(static_cast<std::size_t>(tail), '\0');
  in.read(text.data(), tail);
  // After the marker come only comment dashes, blank lines and, from the
  // pg_dump releases that fence their scripts, the closing "\unrestrict".
  static constexpr std::string_view kIncompleto =
      "el volcado está incompleto (falta la marca final)";
  const std::size_t at = text.rfind(kMarker);
  if (at == std::string::npos) return std::string(kIncompleto);
  std::size_t pos = at + kMarker.size();
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(pos, end - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty() && line.find_first_not_of('-') != std::string_view::npos &&
        !line.starts_with("\\unrestrict ")) {
      return std::string(kIncompleto);
    }
    pos = end + 1;
  }
  return "";
}

std::string quick_check_sqlite(const fs::path& path) {
  try {
    Connection db = open_immutable(path);
    const auto result = first_column(db.get(), "PRAGMA quick_check");
    if (result.empty() || result.front() != "ok") {
      return "el archivo no es una base de datos válida";
    }
    return "";
  } catch (const std::exception&) {
    return "el archivo no es una base de datos válida";
  }
}

void replace_sqlite_database(const fs::path& backup, const fs::path& target) {
  std::error_code ec;
  if (fs::exists(target, ec) && is_readable_database(target)) {
    Connection dest = open_db(target, SQLITE_OPEN_READWRITE);
    Connection src = open_immutable(backup);
    run_backup(dest.get(), src.get());
    // Folds the new pages into the main file when nobody reads; a reader
    // that holds the log open only delays this, it cannot undo it.
    sqlite3_exec(dest.get(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    return;
  }

  const fs::path staged = hidden_sibling(target, ".restaurando");
  try {
    fs::create_directories(target.parent_path());
    copy_bytes_synced(backup, staged);
    // Journals of a damaged or deleted file must never meet the new one.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      fs::path side = target;
      side += suffix;
      fs::remove(side);
    }
    fs::rename(staged, target);
    fsync_path(target.parent_path(), true);
  } catch (const fs::filesystem_error& e) {
    remove_quietly(staged);
    throw SqliteCopyError(e.code().message());
  } catch (...) {
    remove_quietly(staged);
    throw;
  }
}

}  // namespace orvalis
