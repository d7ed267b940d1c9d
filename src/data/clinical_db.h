// The clinical database of a clinic: its routing, connections and schema.
// The tables are `historia_clinica` (patients and consultations), `turnos`
// (appointments) and `auditoria_descargas` (the document-download log); the
// operations on them live in the stores of src/clinical/, which use this
// class for every connection.
//
// Which physical database an operation reaches is decided by the DbTarget
// the caller passes (see db_target.h): an explicit DSN, else the session's
// db_url, else the clinic's own SQLite tenant file, else the default
// clinical database (`db_path`).
//
// Schema changes only ever add tables, columns and indexes. The three tables
// exist on every connection (a SQLite file is checked on every use, a
// PostgreSQL database on its first use in the process); the added-column
// migrations and the indexes run when a new tenant file is prepared, in
// init_db(), and on the first use of each database in the process.
//
// Each SQLite file in use also has one idle "keeper" connection owned here
// (see open_sqlite_keeper): operations still open and close their own
// connection, but the file's WAL and shared-memory index survive between
// them instead of being removed and recreated on every use. A file removed
// or replaced while the program runs is noticed on its next use (another
// file at the path), and its keeper is closed before that use opens it.
//
// One ClinicalDb lives in the App. It holds no per-request state, is
// safe to use from any number of threads at once (each call opens its own
// connection) and touches no database when constructed. `config` must
// outlive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/db_backend.h"
#include "data/db_target.h"
#include "data/tenant_file.h"
#include "shell/config.h"

namespace orvalis {

// The columns patient search compares, in rank order, each the
// plegar_busqueda form (shell/search_folding.h) of the column of the same
// name without the suffix; every write of those columns writes these too.
inline constexpr std::string_view kCamposBusquedaPlegados[] = {"nombre_plegado", "nro_id_plegado",
                                                               "contacto_plegado", "email_plegado"};

// Every column of historia_clinica a record reads back ("id, nombre, ...,
// usuario", the table's own order), the folded search columns excepted:
// statements that give whole records select these instead of "*".
const std::string& historia_columnas();

class ClinicalDb {
 public:
  // db_path is DATABASE_PATH. Throws std::runtime_error when the machine
  // has no UTF-8 C locale for the tenant file names (see TenantFiles).
  explicit ClinicalDb(const Config& config);
  ClinicalDb(const Config& config, std::filesystem::path db_path);
  ClinicalDb(const ClinicalDb&) = delete;
  ClinicalDb& operator=(const ClinicalDb&) = delete;

  const std::filesystem::path& db_path() const { return db_path_; }
  const Config& config() const { return config_; }
  const TenantFiles& tenant_files() const { return tenant_files_; }

  // A scoped use of one connection to the routed clinical database, with
  // the three tables present: `block(CompatConnection&)` runs as one
  // transaction, committed when it returns, rolled back when it throws (the
  // same exception then reaches the caller); the connection is closed in
  // every case. Returns what the block returns.
  //
  // A tenant file that does not exist yet is first prepared in full (tables,
  // migrations, indexes) in a scoped use of its own; the data/ folder is
  // created when missing. Errors (DbError, including DbConfigError for a
  // missing PostgreSQL DSN, or std::filesystem::filesystem_error for the
  // folder) reach the caller; when opening fails the block never runs.
  //
  // The first use of each database in this process also brings it to the
  // full schema (added columns, indexes), so a database written by an older
  // version gains the columns the operations write before any of them runs.
  template <typename Block>
  decltype(auto) get_connection(const DbTarget& target, Block&& block) const {
    const Route route = resolve(target);
    upgrade_schema_once(route);
    return run_scoped(open_route(route), [&](CompatConnection& conn) -> decltype(auto) {
      // PostgreSQL databases are checked once per process (above): their
      // catalog query is a round trip on every use. A SQLite file is
      // checked on every use, which costs a read of its own header page,
      // so that a file removed while the program runs comes back whole.
      if (conn.current_backend() == Backend::kSqlite) ensure_tables(conn);
      return block(conn);
    });
  }

  // Brings the database routed for `request` (its dsn and clinica_id are
  // ignored) to the full schema: tables, added columns in order, indexes.
  // Rows already there are kept. Throws DbError.
  void init_db(const DbTarget& request) const;

  // Runs the INSERT and gives the new row's id: PostgreSQL appends
  // " RETURNING id" and reads it (nullopt when no row came back); SQLite
  // gives the cursor's lastrowid.
  static std::optional<std::int64_t> _insert_and_get_id(CompatCursor& cursor, std::string_view sql,
                                                        const DbParams& params);

  // The per-user restriction appended to a WHERE clause: for an
  // administrator "" and no parameters; otherwise " AND <alias>.usuario = ?"
  // with the username (null when none is given, which matches nothing).
  static std::pair<std::string, DbParams> _scope_filter(std::string_view alias,
                                                        const std::optional<std::string>& username,
                                                        bool is_admin);

  // True when the cursor's connection is PostgreSQL.
  static bool _es_postgres(const CompatCursor& cursor) {
    return cursor.current_backend() == Backend::kPostgresql;
  }

  // Schema steps, exposed for the backup restore and the tests. Each runs
  // on the given connection, inside its open transaction.
  static void ensure_tables(CompatConnection& conn);  // the three tables
  // Added columns, then the search columns of every record that lacks them,
  // then the current-record markers when their triggers are missing, then
  // the administrator's patient summaries (data/patient_summaries.h) when
  // their table or triggers are missing.
  static void apply_migrations(CompatConnection& conn);
  // Fills the folded search columns (see kCamposBusquedaPlegados) of the
  // records whose nombre_plegado is null: rows written before the columns
  // existed, or by a program that does not know them. An index on exactly
  // those rows keeps the check free once every row is filled.
  static void fill_search_columns(CompatConnection& conn);
  // The current-record markers: es_actual is 1 on the current record of
  // each (usuario, nombre) patient (the newest by fecha_registro, then id,
  // whatever its state), es_actual_nombre on the current record of each
  // name across owners; 0 elsewhere. Triggers keep them right in the same
  // statement as every insert, delete and change of nombre, usuario or
  // fecha_registro, whoever writes. ensure_current_marks creates the
  // triggers when any is missing (a database of an older version) and then
  // fills every record's markers; fill_current_marks does the filling alone.
  static void ensure_current_marks(CompatConnection& conn);
  static void fill_current_marks(CompatConnection& conn);
  static void ensure_indexes(CompatConnection& conn);  // every index
  // Prepares a new tenant file (or brings an existing one up to date).
  void prepare_tenant_file(const std::filesystem::path& path) const;

  // Closes the keeper connection of the SQLite file `sqlite_file` (a no-op
  // when it has none), so that the file can be replaced, as a backup
  // restore does: once no other connection is open SQLite checkpoints the
  // WAL into the file and removes the -wal and -shm files, and nothing of
  // the old file is left open. Call it after the last operation on the file
  // has finished and before replacing it; an operation on the file that
  // starts afterwards opens a new keeper (on the new file when it is already
  // in place). Never throws; safe from any thread.
  void release_keeper(const std::filesystem::path& sqlite_file) const;

  // A count of the operations made through this object that may have
  // changed appointments (`turnos` rows), of any database: each such
  // operation notes itself once it has finished, committed or not. A cache
  // of appointment readings compares the count read before its reading with
  // the one read at a later use, and so never serves a reading older than a
  // change made in this process. Writes of other processes, and files
  // replaced whole (a backup restore), are not counted. Safe from any thread.
  std::uint64_t appointment_writes() const {
    return appointment_writes_.load(std::memory_order_acquire);
  }
  void note_appointment_write() const {
    appointment_writes_.fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  // The database a target leads to, decided without any I/O.
  struct Route {
    std::optional<std::string> dsn;               // explicit or the session's PostgreSQL
    std::optional<std::filesystem::path> tenant;  // a clinic's tenant file
    ConnectionOptions options;                    // what open_connection gets otherwise
    std::string key;                              // identifies the physical database
  };
  Route resolve(const DbTarget& target) const;
  // Opens the route's database (preparing a new tenant file first).
  // Throws DbError / filesystem_error.
  CompatConnection open_route(const Route& route) const;
  // Runs the added-column migrations and the indexes on the route's
  // database once per process; serialised so that two first uses cannot
  // add the same column twice. A failure leaves it to the next use.
  void upgrade_schema_once(const Route& route) const;

  // The idle connection that keeps one SQLite file's WAL open, and which
  // file it opened (device and inode), to tell a replaced file apart.
  struct Keeper {
    CompatConnection conn;
    std::uintmax_t device = 0;
    std::uintmax_t inode = 0;
  };
  // Before `file` is opened: closes its keeper when the path no longer
  // leads to the file the keeper holds (removed or replaced), and removes
  // the old file's -wal and -shm left at the path.
  void drop_replaced_keeper(const std::filesystem::path& file) const;
  // After `file` was opened: gives it a keeper when it has none.
  void ensure_keeper(const std::filesystem::path& file) const;
  // True for a real file (not "" or ":memory:") on the SQLite backend.
  bool keeps(const Route& route) const;

  const Config& config_;
  std::filesystem::path db_path_;
  TenantFiles tenant_files_;
  mutable std::mutex upgrade_mu_;             // held while a database is being upgraded
  mutable std::mutex keys_mu_;                // guards up_to_date_ only, never held for I/O
  mutable std::set<std::string> up_to_date_;  // Route::key values
  // Guards keepers_; held for a stat() and a map look-up, never while a
  // keeper opens or closes.
  mutable std::mutex keepers_mu_;
  mutable std::map<std::string, Keeper> keepers_;  // by lexically normal path
  mutable std::atomic<std::uint64_t> appointment_writes_{0};
};

// Notes one operation that may change appointments on `db` when it goes out
// of scope, returning or throwing (see ClinicalDb::appointment_writes).
class AppointmentWriteScope {
 public:
  explicit AppointmentWriteScope(const ClinicalDb& db) : db_(db) {}
  ~AppointmentWriteScope() { db_.note_appointment_write(); }
  AppointmentWriteScope(const AppointmentWriteScope&) = delete;
  AppointmentWriteScope& operator=(const AppointmentWriteScope&) = delete;

 private:
  const ClinicalDb& db_;
};

}  // namespace orvalis
