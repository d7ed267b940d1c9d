// `backup_service`: local backups of every database the installation knows,
// retention, the secondary copy, the cloud step, the restore drill, the
// listing and the restore.
//
//   BackupService backups(config, settings, registry, cloud, gate, logger);
//   auto [made, warnings] = backups.ejecutar_backup_automatico();
//
// The sweep (PostgreSQL backend): POSTGRES_DSN as postgres_backup, then each
// clinic of the tenant registry's connection strings as
// clinica_<id>_backup. SQLite backend: the main file as
// historia_clinica_backup (attached to `primary_clinica_id`), then every
// data/tenant_*.db as tenant_<id>_backup. Then retention (MAX_BACKUPS files
// of every database together), then for each new backup the secondary copy
// and, for those attached to a clinic, the cloud upload, then the drill.
//
// Sweeps and restores enter the SweepGate, so two of them never run at once
// in the process (nor, with a gate across processes, in the installation);
// a caller waits for the one in progress, except the timer's sweep, which
// skips when another server holds the gate.
//
// Failures: the sweep answers its warnings; it throws (std::exception) only
// for an error while copying a SQLite file or running the installation's
// dump, as the caller (thread log line, 500 page) expects. The listing and
// the restore never throw.
//
// Thread-safe. Everything passed in must outlive the service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backups/cloud_backup.h"
#include "backups/drill_log.h"
#include "backups/sqlite_copy.h"
#include "backups/sweep_gate.h"
#include "data/tenant_file.h"
#include "data/tenant_registry.h"
#include "shell/config.h"
#include "shell/logger.h"
#include "shell/settings.h"

namespace orvalis {

struct BackupSweepResult {
  int cantidad = 0;                   // backups made
  std::vector<std::string> warnings;  // in the order met
};

// One record of listar_backups.
struct BackupRecord {
  std::string filename;
  std::string label;  // "Backup (Postgres)" or "Backup de la base de datos"
  std::uintmax_t size = 0;
  std::string date;  // modification time, local "YYYY-MM-DD HH:MM:SS"
  std::filesystem::path path;
  std::string database;                  // "historia_clinica", "tenant_7", "clinica_7", ...
  std::optional<DrillResult> simulacro;  // none: never checked
};

struct RestoreResult {
  bool success = false;
  std::string message;
};

// The result pair of one backup step: the new file's path, or the error text.
struct BackupStepResult {
  bool success = false;
  std::string path_or_error;
};

class BackupService {
 public:
  // Creates BACKUP_DIR when missing (a failure is left to the first sweep).
  BackupService(const Config& config, SettingsStore& settings, TenantRegistry& registry,
                CloudBackup& cloud, SweepGate& gate, Logger& logger);
  BackupService(const BackupService&) = delete;
  BackupService& operator=(const BackupService&) = delete;

  // The sweep; see the top of this file.
  BackupSweepResult ejecutar_backup_automatico();
  // The timer's sweep: the same, but nullopt at once, without sweeping, when
  // another process holds the gate (another server of the installation is
  // making this sweep right now).
  std::optional<BackupSweepResult> ejecutar_backup_si_nadie_mas();
  // The backup files of the folder, newest modification time first, with
  // each file's last drill result. Empty on error (logged).
  std::vector<BackupRecord> listar_backups() const;
  // Restores `backup_filename` (a bare name in the backup folder) into the
  // database it was taken from, after a pre_restore copy of that database.
  RestoreResult restaurar_backup(std::string_view backup_filename);

  // The database that restoring `backup_filename` replaces, for the
  // confirmation ("la base principal", "la clínica 7"). Never throws.
  std::string destino_de_restauracion(std::string_view backup_filename) const;

  // The steps, each usable on its own (tests).
  BackupStepResult _dump_postgres(const std::string& dsn, const std::string& nombre);
  BackupStepResult _copy_sqlite(const std::filesystem::path& sqlite_path,
                                const std::string& nombre);
  void _limpiar_backups_antiguos();
  std::optional<std::string> _copiar_a_destino_secundario(const std::filesystem::path& backup);
  std::optional<std::string> _subir_a_nube(const std::filesystem::path& backup,
                                           const std::string& clinica_id);

  const std::filesystem::path& backup_dir() const { return backup_dir_; }
  const std::filesystem::path& db_path() const { return db_path_; }

  // Ends a dump or restore run in progress (it is killed) and makes the
  // next ones fail at once: for a program that is shutting down.
  void request_stop() { stop_.store(true); }

 private:
  struct Collected {
    BackupStepResult step;
    std::optional<std::string> clinica_id;
    std::optional<RowCounts> counts;  // a SQLite copy's snapshot
  };

  BackupSweepResult sweep_inside_gate();
  void collect_postgres(std::vector<Collected>& out, std::vector<std::string>& warnings);
  void collect_sqlite(std::vector<Collected>& out);
  // Copies, answering the snapshot's counts through `counts`.
  BackupStepResult copy_sqlite(const std::filesystem::path& sqlite_path, const std::string& nombre,
                               RowCounts* counts);
  // Runs the dump tool: (true, path) or (false, error).
  BackupStepResult dump_to(const std::string& dsn, const std::string& nombre,
                           const std::filesystem::path& file);
  std::filesystem::path new_backup_path(const std::string& nombre, std::string_view ext) const;
  void run_drill(const std::vector<Collected>& made, std::vector<std::string>& warnings);

  RestoreResult restore_sqlite(const std::filesystem::path& backup,
                               const std::filesystem::path& target,
                               const std::string& pre_restore_nombre);
  RestoreResult restore_postgres(const std::filesystem::path& backup, const std::string& dsn,
                                 const std::string& pre_restore_nombre);
  std::optional<std::string> clinic_dsn(const std::string& sanitized_id);

  const Config& config_;
  SettingsStore& settings_;
  TenantRegistry& registry_;
  CloudBackup& cloud_;
  SweepGate& gate_;
  Logger& logger_;
  TenantFiles tenant_files_;
  DrillLog drill_log_;
  std::filesystem::path db_path_;
  std::filesystem::path backup_dir_;
  int max_backups_;
  std::chrono::seconds tool_time_limit_;
  std::atomic<bool> stop_{false};
};

}  // namespace orvalis
