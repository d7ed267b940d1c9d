/*
 * Makes a sweep of local backups and carries each new file through retention, a secondary copy, a
 * cloud upload and a restore drill, and lists the backup folder. Both public sweep calls take the
 * gate and then run sweep_inside_gate, which expects it to be held already. The collect functions
 * fill one list whose steps hold either a new file's path or an error text, and the later stages
 * read that list in order. Failures after collection become warnings, so a bad disk or upload does
 * not undo backups already made.
 */
#include "backups/backup_service.h"

#include <algorithm>
#include <ctime>
#include <thread>

#include "backups/backup_names.h"
#include "backups/backup_tools.h"
#include "shell/local_clock.h"
#include "shell/text_util.h"

namespace orvalis {
namespace fs = std::filesystem;

namespace {

// Goes from the file clock to the system clock to whole seconds, then to the local zone.
// localtime_r fills the caller's own tm, so concurrent calls do not share a buffer.
std::string local_time_text(fs::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  const std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The stamp of a backup name; a name without one ranks by its file's time.
std::string retention_stamp(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  if (auto s = stamp_of(name)) return *s;
  std::error_code ec;
  const auto t = entry.last_write_time(ec);
  // An unreadable time gives the empty stamp, which sorts below the others, so that file ranks as
  // the oldest.
  if (ec) return "";
  std::string text = local_time_text(t);  // "YYYY-MM-DD HH:MM:SS"
  // Index 10 is the space and the time starts at 11: "2024-05-01 13:45:09" becomes
  // "2024-05-01_13-45-09", which can be compared as text with the stamps taken from names.
  text[10] = '_';
  std::replace(text.begin() + 11, text.end(), ':', '-');
  return text;
}

// A value that is not a string, or that is blank once stripped, counts as not set, so callers need
// only test for nullopt.
std::optional<std::string> setting_text(const SettingsStore& settings, const std::string& key) {
  const auto v = settings.get(key);
  if (!v.is_string()) return std::nullopt;
  std::string s = strip(v.get<std::string>());
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

// Paths, the retention limit and the tool time limit are copied here once. The connection string,
// tool path and endpoint are read through config_ at each use.
BackupService::BackupService(const Config& config, SettingsStore& settings,
                             TenantRegistry& registry, CloudBackup& cloud, SweepGate& gate,
                             Logger& logger)
    : config_(config),
      settings_(settings),
      registry_(registry),
      cloud_(cloud),
      gate_(gate),
      logger_(logger),
      tenant_files_(config.DATA_DIR),
      drill_log_(config.BACKUP_DIR),
      db_path_(config.DATABASE_PATH),
      backup_dir_(config.BACKUP_DIR),
      max_backups_(config.MAX_BACKUPS),
      tool_time_limit_(config.BACKUP_TOOL_TIMEOUT) {
  std::error_code ec;
  fs::create_directories(backup_dir_, ec);
}

fs::path BackupService::new_backup_path(const std::string& nombre, std::string_view ext) const {
  // Sweeps run one at a time, but two in the same second would reuse a name:
  // the later one waits for the next stamp instead of replacing a backup.
  for (int i = 0;; ++i) {
    // The stamp is taken afresh on each turn, so the name changes as soon as the clock moves on.
    fs::path p = backup_dir_ / (nombre + "_" + backup_stamp() + std::string(ext));
    std::error_code ec;
    // The wait is bounded: 30 pauses of 50 ms make about 1.5 s, longer than the second a stamp
    // lasts. An error from exists reads as "not there" and ends the wait at once.
    if (!fs::exists(p, ec) || i >= 30) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// ---- The sweep -------------------------------------------------------------

BackupSweepResult BackupService::ejecutar_backup_automatico() {
  SweepGate::Held held(gate_);
  return sweep_inside_gate();
}

std::optional<BackupSweepResult> BackupService::ejecutar_backup_si_nadie_mas() {
  if (!gate_.enter_unless_held_elsewhere()) return std::nullopt;
  // The gate was entered by hand, so this destructor gives it back on return and also when a copy
  // throws. It is built only after a successful entry; a skipped sweep has nothing to leave.
  struct Leave {
    SweepGate& gate;
    ~Leave() { gate.leave(); }
  } leave{gate_};
  return sweep_inside_gate();
}

BackupSweepResult BackupService::sweep_inside_gate() {
  std::error_code ec;
  fs::create_directories(backup_dir_, ec);

  std::vector<Collected> collected;
  std::vector<std::string> list_warnings;
  if (config_.is_postgresql()) {
    collect_postgres(collected, list_warnings);
  } else {
    collect_sqlite(collected);
  }

  // Runs after collection so that the new files count towards the limit along with the old ones.
  _limpiar_backups_antiguos();

  BackupSweepResult result;
  // Counts what was made. A copy, upload or drill that fails further down adds a warning but
  // leaves cantidad as it is.
  for (const auto& c : collected) {
    if (c.step.success) {
      ++result.cantidad;
    } else {
      result.warnings.push_back(c.step.path_or_error);
    }
  }
  result.warnings.insert(result.warnings.end(), list_warnings.begin(), list_warnings.end());

  for (const auto& c : collected) {
    if (!c.step.success) continue;
    const fs::path path = c.step.path_or_error;
    if (auto w = _copiar_a_destino_secundario(path)) result.warnings.push_back(*w);
    // Only backups attached to a clinic are uploaded; the dump of POSTGRES_DSN carries no id and
    // stays local.
    if (c.clinica_id) {
      if (auto w = _subir_a_nube(path, *c.clinica_id)) result.warnings.push_back(*w);
    }
  }
  run_drill(collected, result.warnings);
  return result;
}

void BackupService::collect_postgres(std::vector<Collected>& out,
                                     std::vector<std::string>& warnings) {
  if (!config_.POSTGRES_DSN.empty()) {
    // An error here (not a failed dump) ends the sweep: it propagates.
    out.push_back({_dump_postgres(config_.POSTGRES_DSN, "postgres_backup"), std::nullopt, {}});
  }
  // The installation's own dump stays outside this try, so its exceptions leave the function.
  // Within it, an exception ends the clinic loop with one warning, and the dumps already collected
  // are kept.
  try {
    for (const ClinicaDsn& clinic : registry_.listar_clinicas_dsn()) {
      // The sanitized id serves only for the file name; the entry keeps the original id for the
      // upload. An id that sanitizes to nothing cannot name a file and is skipped.
      const std::string id = tenant_files_.sanitize(clinic.clinica_id);
      if (id.empty()) continue;
      out.push_back(
          {_dump_postgres(clinic.dsn, "clinica_" + id + "_backup"), clinic.clinica_id, {}});
    }
  } catch (const std::exception& e) {
    warnings.push_back(std::string("No se pudo listar clínicas para backup: ") + e.what());
  }
}

void BackupService::collect_sqlite(std::vector<Collected>& out) {
  std::error_code ec;
  if (fs::exists(db_path_, ec)) {
    RowCounts counts;
    // Without primary_clinica_id the main copy is still made, but has no clinic and so no upload.
    Collected c{copy_sqlite(db_path_, "historia_clinica_backup", &counts),
                setting_text(settings_, "primary_clinica_id"),
                {}};
    // The counts are those of the copied snapshot, which the drill later receives to check the
    // backup against.
    if (c.step.success) c.counts = std::move(counts);
    out.push_back(std::move(c));
  }
  const fs::path folder = tenant_files_.folder();
  if (!fs::is_directory(folder, ec)) return;
  // The folder walk finishes before the first copy starts, so files created by the copying cannot
  // enter it.
  std::vector<fs::path> tenants;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // "tenant_" and ".db" take 10 characters together, so a longer name has at least one character
    // of id: "tenant_7.db" has 11.
    if (name.size() > 10 && name.starts_with("tenant_") && name.ends_with(".db") &&
        entry.is_regular_file()) {
      tenants.push_back(entry.path());
    }
  }
  for (const fs::path& tenant : tenants) {
    const std::string stem = tenant.stem().string();
    RowCounts counts;
    // For "tenant_7.db" the stem is "tenant_7": the backup is named from "tenant_7_backup", and
    // substr(7) leaves "7" as the clinic id.
    Collected c{copy_sqlite(tenant, stem + "_backup", &counts), stem.substr(7), {}};
    if (c.step.success) c.counts = std::move(counts);
    out.push_back(std::move(c));
  }
}

BackupStepResult BackupService::_copy_sqlite(const fs::path& sqlite_path,
                                             const std::string& nombre) {
  return copy_sqlite(sqlite_path, nombre, nullptr);
}

BackupStepResult BackupService::copy_sqlite(const fs::path& sqlite_path, const std::string& nombre,
                                            RowCounts* counts) {
  std::error_code ec;
  // A missing source is an ordinary failed step, unlike an error during the copy, which throws.
  if (!fs::exists(sqlite_path, ec)) return {false, sqlite_path.string() + " no existe"};
  const fs::path dest = new_backup_path(nombre, ".db");
  // A failed copy is an error of the sweep, not a warning: it propagates.
  RowCounts snapshot = copy_sqlite_consistent(sqlite_path, dest);
  if (counts) *counts = std::move(snapshot);
  return {true, dest.string()};
}

BackupStepResult BackupService::_dump_postgres(const std::string& dsn, const std::string& nombre) {
  return dump_to(dsn, nombre, fs::path());
}

BackupStepResult BackupService::dump_to(const std::string& dsn, const std::string& nombre,
                                        const fs::path& file) {
  // The tool and the connection string are checked before a file name is chosen, so these failures
  // leave nothing on disk.
  const auto tool = find_tool(config_.PG_DUMP_PATH, "pg_dump");
  if (!tool) return {false, "pg_dump no está disponible en el sistema"};
  std::string why;
  const auto split = split_dsn_password(dsn, &why);
  if (!split) return {false, "Error en pg_dump (" + nombre + "): " + why};

  const fs::path out = file.empty() ? new_backup_path(nombre, ".sql") : file;
  ProgramRun run;
  run.program = *tool;
  // --clean with --if-exists makes the dump drop objects before recreating them, so it can be
  // loaded over an existing database. Leaving out owners and privileges frees it from the roles of
  // the source server.
  run.args = {
      "--dbname=" + with_endpoint(split->conninfo, config_.BACKUP_PG_HOST, config_.BACKUP_PG_PORT),
      "--format=plain",
      "--clean",
      "--if-exists",
      "--no-owner",
      "--no-privileges",
      "--file=" + out.string()};
  // Program arguments show up in process listings, so the password travels in the environment
  // instead.
  if (split->password) run.env.emplace_back("PGPASSWORD", *split->password);
  run.time_limit = tool_time_limit_;
  // The flag is shared by the service's runs: once request_stop sets it, a later dump is killed at
  // its first check too.
  run.stop = &stop_;
  const ProgramResult r = run_program(run);
  if (!r.succeeded()) {
    std::error_code ec;
    // A dump that stopped half-way is no backup.
    fs::remove(out, ec);
    return {false, "Error en pg_dump (" + nombre + "): " + program_failure_detail(r, run)};
  }
  return {true, out.string()};
}

// ---- Retention, secondary copy, cloud ---------------------------------------

void BackupService::_limpiar_backups_antiguos() {
  // Errors end up in the log and not in the caller, so a failed cleanup does not stop the sweep.
  try {
    struct Ranked {
      std::string stamp;
      std::string name;
      fs::path path;
    };
    std::vector<Ranked> files;
    for (const auto& entry : fs::directory_iterator(backup_dir_)) {
      const std::string name = entry.path().filename().string();
      // Files whose names are not backup names neither use up the limit nor get removed.
      if (!entry.is_regular_file() || !is_backup_file_name(name)) continue;
      files.push_back({retention_stamp(entry), name, entry.path()});
    }
    // Stamps run from year to second, so descending text order is newest first; the name settles
    // equal stamps.
    std::sort(files.begin(), files.end(), [](const Ranked& a, const Ranked& b) {
      return a.stamp != b.stamp ? a.stamp > b.stamp : a.name > b.name;
    });
    // With a limit of 3 and 5 files, indexes 3 and 4 are removed. A negative limit counts as 0,
    // which keeps none.
    for (std::size_t i = static_cast<std::size_t>(std::max(max_backups_, 0)); i < files.size();
         ++i) {
      fs::remove(files[i].path);
    }
  } catch (const std::exception& e) {
    logger_.line("Error limpiando backups: ", e.what());
  }
}

std::optional<std::string> BackupService::_copiar_a_destino_secundario(const fs::path& backup) {
  const auto destino = setting_text(settings_, "backup_secondary_dir");
  if (!destino) return std::nullopt;
  std::error_code ec;
  // The folder is not created when absent: an unmounted disk gives a warning instead of a copy on
  // the wrong volume.
  if (!fs::is_directory(*destino, ec)) return "Destino secundario no disponible: " + *destino;
  const fs::path target = fs::path(*destino) / backup.filename();
  const fs::path partial = fs::path(*destino) / ("." + backup.filename().string() + ".parcial");
  try {
    // Copied under a hidden name and renamed: an unplugged disk never keeps
    // a half-written file under a backup's name.
    fs::copy_file(backup, partial, fs::copy_options::overwrite_existing);
    // Permissions and time are set before the rename, so the file already has them when it appears
    // under its final name.
    fs::permissions(partial, fs::status(backup).permissions(), fs::perm_options::replace);
    fs::last_write_time(partial, fs::last_write_time(backup));
    fs::rename(partial, target);
    return std::nullopt;
  } catch (const std::exception& e) {
    // The error_code form keeps a failed cleanup from throwing out of this handler.
    fs::remove(partial, ec);
    // A filesystem_error's what() usually repeats the paths; its code gives just the system's
    // reason.
    const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e);
    return "No se pudo copiar a " + *destino + ": " + (fe ? fe->code().message() : e.what());
  }
}

std::optional<std::string> BackupService::_subir_a_nube(const fs::path& backup,
                                                        const std::string& clinica_id) {
  try {
    const CloudUploadResult r = cloud_.subir_backup(clinica_id, backup);
    // A failure without a message is treated as nothing to report: the stored status stays
    // untouched and no warning is made.
    if (!r.success && !r.message) return std::nullopt;
    settings_.set("cloud_backup_last_status", r.success ? "ok" : "error");
    settings_.set("cloud_backup_last_at", local_timestamp());
    settings_.set("cloud_backup_last_error", r.success ? "" : r.message.value_or(""));
    if (r.success) return std::nullopt;
    return r.message;
  } catch (const std::exception& e) {
    return std::string("Error al subir backup a la nube: ") + e.what();
  }
}

// ---- The restore drill -----------------------------------------------------

void BackupService::run_drill(const std::vector<Collected>& made,
                              std::vector<std::string>& warnings) {
  std::map<std::string, DrillResult> results;
  for (const auto& c : made) {
    if (!c.step.success) continue;
    const fs::path path = c.step.path_or_error;
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;  // already gone through retention
    const std::string name = path.filename().string();
    DrillResult r;
    // Both checks answer an empty text for a good backup, otherwise the reason. Without snapshot
    // counts the SQLite check gets a null pointer.
    r.detalle = is_sql_backup_name(name)
                    ? check_sql_dump(path)
                    : check_sqlite_backup(path, c.counts ? &*c.counts : nullptr);
    r.ok = r.detalle.empty();
    r.fecha = local_timestamp();
    if (!r.ok)
      warnings.push_back("Simulacro de restauración fallido para " + name + ": " + r.detalle);
    results[name] = std::move(r);
  }
  // When nothing was checked, the drill log is left as it was.
  if (results.empty()) return;
  try {
    drill_log_.record(results);
  } catch (const std::exception& e) {
    warnings.push_back(std::string("No se pudo guardar el resultado del simulacro: ") + e.what());
  }
}

// ---- Listing ---------------------------------------------------------------

std::vector<BackupRecord> BackupService::listar_backups() const {
  std::vector<BackupRecord> out;
  try {
    const auto drills = drill_log_.results();
    for (const auto& entry : fs::directory_iterator(backup_dir_)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || !is_backup_file_name(name)) continue;
      BackupRecord r;
      r.filename = name;
      r.label = is_sql_backup_name(name) ? "Backup (Postgres)" : "Backup de la base de datos";
      r.size = entry.file_size();
      // These calls throw if a file disappears during the walk, which ends the whole listing
      // through the handler below.
      r.date = local_time_text(entry.last_write_time());
      r.path = entry.path();
      r.database = origin_of(name).database;
      if (auto it = drills.find(name); it != drills.end()) r.simulacro = it->second;
      out.push_back(std::move(r));
    }
    // The order follows modification time, while retention follows the stamp in the name, so the
    // last entry here need not be the next one removed.
    std::sort(out.begin(), out.end(), [](const BackupRecord& a, const BackupRecord& b) {
      return a.date != b.date ? a.date > b.date : a.filename > b.filename;
    });
  } catch (const std::exception& e) {
    logger_.line("Error listando backups: ", e.what());
    // Drops the records gathered so far, so a caller gets a full listing or an empty one.
    out.clear();
  }
  return out;
}

}  // namespace orvalis
