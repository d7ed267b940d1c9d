/*
 * Builds backup file names and reads them back, working on the text alone. Reading goes from the
 * right: the extension is cut off, then a stamp of fixed length, and what is left is the prefix
 * naming a database. origin_of maps that prefix to an origin and checks it against the extension,
 * falling back to a default by extension, so it has an answer for any name. pre_restore_prefix
 * goes the other way and must stay in step with it.
 */
#include "backups/backup_names.h"

#include <ctime>

#include "shell/text_util.h"

namespace orvalis {
namespace {

constexpr std::string_view kBackupSuffix = "_backup";
constexpr std::string_view kPreRestore = "pre_restore";

// The dot stays in the result, and a name without one gives an empty view, so callers can subtract
// its size either way.
std::string_view extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool looks_like_stamp(std::string_view s) {
  // YYYY-MM-DD_HH-MM-SS
  static constexpr std::string_view kShape = "dddd-dd-dd_dd-dd-dd";
  if (s.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only the shape is compared, not the calendar: 2024-99-99_99-99-99 passes too.
    if (kShape[i] == 'd' ? !is_digit(s[i]) : s[i] != kShape[i]) return false;
  }
  return true;
}

// The prefix before "_<stamp><ext>", or the whole stem when there is no stamp.
std::string_view prefix_of(std::string_view name) {
  std::string_view stem = name.substr(0, name.size() - extension_of(name).size());
  // The strict > leaves room for the underscore, so the index before the stamp cannot wrap below
  // zero.
  if (stem.size() > kStampLength && looks_like_stamp(stem.substr(stem.size() - kStampLength)) &&
      stem[stem.size() - kStampLength - 1] == '_') {
    // tenant_7_backup_2024-03-07_09-05-00.db gives tenant_7_backup.
    return stem.substr(0, stem.size() - kStampLength - 1);
  }
  return stem;
}

// The origin named by a database part ("historia_clinica", "tenant_7",
// "postgres", "clinica_7"); nullopt for anything else.
std::optional<BackupOrigin> origin_of_database(std::string_view db) {
  using Kind = BackupOrigin::Kind;
  BackupOrigin o;
  o.database = std::string(db);
  if (db == "historia_clinica") {
    o.kind = Kind::kMainSqlite;
  } else if (db == "postgres") {
    o.kind = Kind::kInstallationPg;
  } else if (db.starts_with("tenant_") && db.size() > 7) {
    // "tenant_" is 7 characters, so the size test refuses an empty id; "clinica_" is tested the
    // same way with 8.
    o.kind = Kind::kTenantSqlite;
    o.clinica_id = std::string(db.substr(7));
  } else if (db.starts_with("clinica_") && db.size() > 8) {
    o.kind = Kind::kClinicPg;
    o.clinica_id = std::string(db.substr(8));
  } else {
    return std::nullopt;
  }
  return o;
}

}  // namespace

std::string backup_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  return buf;
}

bool is_backup_file_name(std::string_view name) {
  const std::string ext = lower_ascii(extension_of(name));
  return ext == ".db" || ext == ".sql";
}

bool is_sql_backup_name(std::string_view name) { return lower_ascii(extension_of(name)) == ".sql"; }

bool is_bare_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<std::string> stamp_of(std::string_view name) {
  std::string_view stem = name.substr(0, name.size() - extension_of(name).size());
  // Without this check the subtraction below would wrap for a short stem.
  if (stem.size() < kStampLength) return std::nullopt;
  std::string_view s = stem.substr(stem.size() - kStampLength);
  if (!looks_like_stamp(s)) return std::nullopt;
  return std::string(s);
}

BackupOrigin origin_of(std::string_view name) {
  const bool sql = is_sql_backup_name(name);
  BackupOrigin fallback;
  fallback.kind = sql ? BackupOrigin::Kind::kInstallationPg : BackupOrigin::Kind::kMainSqlite;
  fallback.database = sql ? "postgres" : "historia_clinica";

  const std::string_view prefix = prefix_of(name);
  std::optional<BackupOrigin> found;
  // A bare pre_restore names no database, so the extension alone decides.
  if (prefix == kPreRestore) {
    return fallback;
  } else if (prefix.starts_with(std::string(kPreRestore) + "_")) {
    // pre_restore_clinica_7 loses its first 12 characters and leaves clinica_7.
    found = origin_of_database(prefix.substr(kPreRestore.size() + 1));
  } else if (prefix.ends_with(kBackupSuffix)) {
    found = origin_of_database(prefix.substr(0, prefix.size() - kBackupSuffix.size()));
  }
  // A PostgreSQL name on a .db file (or the other way round) was not made
  // here: it goes where an unknown name goes.
  if (!found) return fallback;
  const bool pg_kind = found->kind == BackupOrigin::Kind::kInstallationPg ||
                       found->kind == BackupOrigin::Kind::kClinicPg;
  // postgres_backup on a .db file has pg_kind true and sql false, so it counts as the main SQLite
  // file.
  if (pg_kind != sql) return fallback;
  return *found;
}

std::string pre_restore_prefix(const BackupOrigin& origin) {
  // The main file's name is left out; origin_of reads the bare prefix on a .db file back as the
  // main database.
  if (origin.kind == BackupOrigin::Kind::kMainSqlite) return std::string(kPreRestore);
  return std::string(kPreRestore) + "_" + origin.database;
}

}  // namespace orvalis
