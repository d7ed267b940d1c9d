// BackupService: restoring a backup into the database it was taken from.
#include <system_error>

#include "backups/backup_names.h"
#include "backups/backup_service.h"
#include "backups/backup_tools.h"
#include "data/clinical_db.h"
#include "data/db_backend.h"

namespace orvalis {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoEncontrado = "Backup no encontrado";

RestoreResult failed(std::string message) { return {false, std::move(message)}; }

// A backup from an older version may lack columns and indexes added since;
// the running program brought each database up to date only once, at its
// first use, so the restored one is brought up to date here.
void bring_schema_up_to_date(CompatConnection& conn) {
  ClinicalDb::ensure_tables(conn);
  ClinicalDb::apply_migrations(conn);
  ClinicalDb::ensure_indexes(conn);
}

}  // namespace

std::optional<std::string> BackupService::clinic_dsn(const std::string& sanitized_id) {
  for (const ClinicaDsn& c : registry_.listar_clinicas_dsn()) {
    if (tenant_files_.sanitize(c.clinica_id) == sanitized_id) return c.dsn;
  }
  return std::nullopt;
}

std::string BackupService::destino_de_restauracion(std::string_view backup_filename) const {
  const BackupOrigin o = origin_of(backup_filename);
  switch (o.kind) {
    case BackupOrigin::Kind::kMainSqlite:
      return "la base de datos principal (" + db_path_.filename().string() + ")";
    case BackupOrigin::Kind::kTenantSqlite:
      return "la base de datos de la clínica " + o.clinica_id;
    case BackupOrigin::Kind::kInstallationPg:
      return "la base de datos PostgreSQL de la instalación";
    case BackupOrigin::Kind::kClinicPg:
      return "la base de datos PostgreSQL de la clínica " + o.clinica_id;
  }
  return "";
}

RestoreResult BackupService::restaurar_backup(std::string_view backup_filename) {
  // Only a plain name of a backup file in the folder: no folder parts, no
  // way out of it, nothing that is not a backup.
  if (!is_bare_file_name(backup_filename) || !is_backup_file_name(backup_filename)) {
    return failed(std::string(kNoEncontrado));
  }
  const fs::path backup = backup_dir_ / std::string(backup_filename);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(backup, ec))) {
    return failed(std::string(kNoEncontrado));
  }

  try {
    // Retention of a sweep in progress must not delete the file being read.
    SweepGate::Held held(gate_);
    if (!fs::is_regular_file(fs::symlink_status(backup, ec))) {
      return failed(std::string(kNoEncontrado));
    }
    const BackupOrigin origin = origin_of(backup_filename);
    const std::string pre_nombre = pre_restore_prefix(origin);
    switch (origin.kind) {
      case BackupOrigin::Kind::kMainSqlite:
        return restore_sqlite(backup, db_path_, pre_nombre);
      case BackupOrigin::Kind::kTenantSqlite: {
        const std::string id = tenant_files_.sanitize(origin.clinica_id);
        if (id.empty() || id != origin.clinica_id) return failed(std::string(kNoEncontrado));
        return restore_sqlite(backup, tenant_files_.path_for(id), pre_nombre);
      }
      case BackupOrigin::Kind::kInstallationPg:
        if (config_.POSTGRES_DSN.empty()) return failed("POSTGRES_DSN no está configurado");
        return restore_postgres(backup, config_.POSTGRES_DSN, pre_nombre);
      case BackupOrigin::Kind::kClinicPg: {
        const auto dsn = clinic_dsn(origin.clinica_id);
        if (!dsn) {
          return failed(
              "Error al restaurar backup PostgreSQL: no se conoce la base de datos de "
              "la clínica " +
              origin.clinica_id);
        }
        return restore_postgres(backup, *dsn, pre_nombre);
      }
    }
    return failed(std::string(kNoEncontrado));
  } catch (const std::exception& e) {
    return failed(std::string("Error al restaurar backup: ") + e.what());
  }
}

RestoreResult BackupService::restore_sqlite(const fs::path& backup, const fs::path& target,
                                            const std::string& pre_restore_nombre) {
  // A damaged backup must not replace a working database.
  if (const std::string bad = quick_check_sqlite(backup); !bad.empty()) {
    return failed("Error al restaurar backup: " + bad);
  }
  std::error_code ec;
  if (fs::exists(target, ec)) {
    copy_sqlite_consistent(target, new_backup_path(pre_restore_nombre, ".db"));
  }
  replace_sqlite_database(backup, target);
  try {
    get_sqlite_connection(target, bring_schema_up_to_date);
  } catch (const std::exception& e) {
    logger_.line("Restauración de ", backup.filename().string(),
                 ": no se pudo actualizar el esquema: ", e.what());
  }
  return {true, "Backup restaurado exitosamente"};
}

RestoreResult BackupService::restore_postgres(const fs::path& backup, const std::string& dsn,
                                              const std::string& pre_restore_nombre) {
  const auto psql = find_tool(config_.PSQL_PATH, "psql");
  if (!psql) return failed("psql no está disponible en el sistema");

  // The dump about to run drops every table first: keep what is there now.
  const BackupStepResult safety = dump_to(dsn, pre_restore_nombre, fs::path());
  if (!safety.success) {
    return failed("Error al restaurar backup PostgreSQL: no se pudo hacer la copia previa (" +
                  safety.path_or_error + ")");
  }

  std::string why;
  const auto split = split_dsn_password(dsn, &why);
  if (!split) return failed("Error al restaurar backup PostgreSQL: " + why);
  ProgramRun run;
  run.program = *psql;
  // One transaction: a script that stops at its first error leaves the
  // database as it was, not with its tables dropped.
  run.args = {
      "--no-psqlrc",
      "--quiet",
      "--dbname=" + with_endpoint(split->conninfo, config_.BACKUP_PG_HOST, config_.BACKUP_PG_PORT),
      "--set=ON_ERROR_STOP=1",
      "--single-transaction",
      "--file=" + backup.string()};
  if (split->password) run.env.emplace_back("PGPASSWORD", *split->password);
  run.time_limit = tool_time_limit_;
  run.stop = &stop_;
  const ProgramResult r = run_program(run);
  if (!r.succeeded()) {
    return failed("Error al restaurar backup PostgreSQL: " + program_failure_detail(r, run));
  }
  try {
    get_postgresql_connection(dsn, bring_schema_up_to_date);
  } catch (const std::exception& e) {
    logger_.line("Restauración de ", backup.filename().string(),
                 ": no se pudo actualizar el esquema: ", e.what());
  }
  return {true, "Backup PostgreSQL restaurado exitosamente"};
}

}  // namespace orvalis
