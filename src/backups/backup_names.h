// Names of the backup files: "<prefix>_<stamp><ext>", the stamp being the
// local time "%Y-%m-%d_%H-%M-%S" (19 characters, sorts like the times).
//
//   postgres_backup_<stamp>.sql          the database of POSTGRES_DSN
//   clinica_<id>_backup_<stamp>.sql      a clinic's PostgreSQL database
//   historia_clinica_backup_<stamp>.db   the main SQLite file
//   tenant_<id>_backup_<stamp>.db        a clinic's SQLite file
//   pre_restore_<stamp>.db               the main file before a restore
//   pre_restore_<origin>_<stamp>.<ext>   any other database before a restore,
//                                        <origin> naming it as above
//                                        (tenant_<id>, postgres, clinica_<id>)
//
// Pure functions of their arguments; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvalis {

inline constexpr std::size_t kStampLength = 19;

// Now on the local clock as "%Y-%m-%d_%H-%M-%S".
std::string backup_stamp();

// True for a name whose extension is ".db" or ".sql" in any letter case:
// what the listing and retention count as backups.
bool is_backup_file_name(std::string_view name);
bool is_sql_backup_name(std::string_view name);

// True when `name` is one plain file name: not empty, not "." or "..", no
// "/" or NUL.
bool is_bare_file_name(std::string_view name);

// The 19 characters before the extension when they form a stamp, else
// nullopt (a file named by hand).
std::optional<std::string> stamp_of(std::string_view name);

// Which database a backup came from, read from its name.
struct BackupOrigin {
  enum class Kind {
    kMainSqlite,      // historia_clinica_backup, pre_restore (.db)
    kTenantSqlite,    // tenant_<id>_backup, pre_restore_tenant_<id>
    kInstallationPg,  // postgres_backup, pre_restore_postgres
    kClinicPg,        // clinica_<id>_backup, pre_restore_clinica_<id>
  };
  Kind kind = Kind::kMainSqlite;
  std::string clinica_id;  // tenant and clinic kinds
  // The name of the database as the listing shows it ("historia_clinica",
  // "tenant_7", "postgres", "clinica_7"): also the key of its drill record.
  std::string database;
};

// The origin of a backup name. A name this system did not make counts as
// the main SQLite file (.db) or the database of POSTGRES_DSN (.sql).
BackupOrigin origin_of(std::string_view name);

// The safety copy's name prefix for a database ("pre_restore" for the main
// file, "pre_restore_<database>" for the others).
std::string pre_restore_prefix(const BackupOrigin& origin);

}  // namespace orvalis
