// The backup of a large SQLite database while another thread writes to it,
// beside a plain `cp` of the same file in the same run:
//
//   PlainCp          cp of the live file (no consistency at all)
//   PlainCpThenSync  the same, then the copy flushed to disk (sync FILE)
//   CopyStep         the sweep's consistent copy (online backup API, counts)
//   WholeSweep       the sweep as the backup thread runs it: copy, retention,
//                    drill (integrity_check and row counts of the copy)
//   Encrypt          the streamed Fernet encryption of the cloud upload,
//                    with the growth of the process's peak memory (RSS)
//
// The database is built once per run: ORVALIS_BENCH_BACKUP_MB megabytes
// (default 1024) of consultation-sized rows in a throwaway folder under
// /tmp. Every benchmark reports bytes per second of the source file; the
// goal is CopyStep >= 0.5x PlainCp.
//
//   build/bench/bench_backup --benchmark_min_time=1x
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "backups/backup_service.h"
#include "backups/cloud_backup.h"
#include "backups/cloud_backup_crypto.h"
#include "backups/sweep_gate.h"
#include "data/tenant_registry.h"
#include "shell/config.h"
#include "shell/crypto_utils.h"
#include "shell/fernet.h"
#include "shell/http_client.h"
#include "shell/logger.h"
#include "shell/settings.h"

extern char** environ;

namespace orvalis::bench {
namespace {

namespace fs = std::filesystem;

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// The database, a writer that keeps committing to it, and the backup stack.
class LiveDatabase {
 public:
  LiveDatabase() {
    std::string tmpl = "/tmp/orvalis-bench-backup-XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    config_.DATA_DIR = dir_;
    config_.DATABASE_PATH = dir_ / "historia_clinica.db";
    config_.BACKUP_DIR = dir_ / "backups";
    config_.DATABASE_BACKEND = "sqlite";
    config_.MAX_BACKUPS = 20;
    config_.FERNET_KEY = Fernet::generate_key();
    const char* mb = std::getenv("ORVALIS_BENCH_BACKUP_MB");
    build(mb ? std::stoll(mb) : 1024);
    sealer_ = std::make_unique<SecretSealer>(config_.FERNET_KEY, config_.DATA_DIR);
    settings_ = std::make_unique<SettingsStore>(config_.DATA_DIR);
    registry_ = std::make_unique<TenantRegistry>(config_, *sealer_);
    cloud_ = std::make_unique<CloudBackup>(*settings_, *registry_, http_, "");
    service_ =
        std::make_unique<BackupService>(config_, *settings_, *registry_, *cloud_, gate_, logger_);
    writer_ = std::thread([this] { write(); });
  }
  ~LiveDatabase() {
    stop_ = true;
    writer_.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    std::cerr << "writer committed " << writes_ << " rows during the run\n" << log_.str();
  }

  const fs::path& source() const { return config_.DATABASE_PATH; }
  const fs::path& dir() const { return dir_; }
  BackupService& service() { return *service_; }
  std::uintmax_t size() const { return fs::file_size(config_.DATABASE_PATH); }
  void clear_backups() {
    std::error_code ec;
    fs::remove_all(config_.BACKUP_DIR, ec);
    fs::create_directories(config_.BACKUP_DIR, ec);
  }

 private:
  void build(long long megabytes) {
    sqlite3* db = nullptr;
    check(sqlite3_open(source().c_str(), &db), db, "open");
    check(sqlite3_exec(db,
                       "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                       "CREATE TABLE historia_clinica (id INTEGER PRIMARY KEY, nombre TEXT, "
                       "usuario TEXT, motivo_consulta TEXT, fecha_registro TEXT);"
                       "BEGIN;",
                       nullptr, nullptr, nullptr),
          db, "schema");
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO historia_clinica (nombre, usuario, motivo_consulta, "
                             "fecha_registro) VALUES (?, 'medico', ?, '2026-01-01 10:00:00')",
                             -1, &st, nullptr),
          db, "prepare");
    std::mt19937 rng(7);
    std::string text(3800, ' ');
    const long long rows = megabytes * 1024 * 1024 / 4096;
    for (long long i = 0; i < rows; ++i) {
      for (char& c : text) c = static_cast<char>('a' + rng() % 26);
      const std::string nombre = "Paciente " + std::to_string(i % 5000);
      sqlite3_bind_text(st, 1, nombre.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      check(sqlite3_step(st), db, "insert");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    check(sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr),
          db, "commit");
    sqlite3_close(db);
  }

  // One consultation per millisecond or so, each its own transaction on
  // its own connection, like request threads.
  void write() {
    while (!stop_) {
      sqlite3* db = nullptr;
      if (sqlite3_open(source().c_str(), &db) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        if (sqlite3_exec(db,
                         "PRAGMA synchronous=FULL; INSERT INTO historia_clinica (nombre, usuario, "
                         "motivo_consulta) VALUES ('Escritor', 'medico', 'control')",
                         nullptr, nullptr, nullptr) == SQLITE_OK) {
          ++writes_;
        }
      }
      sqlite3_close(db);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  fs::path dir_;
  Config config_;
  std::ostringstream log_;
  Logger logger_{log_};
  HttpClient http_;
  ProcessSweepGate gate_;
  std::unique_ptr<SecretSealer> sealer_;
  std::unique_ptr<SettingsStore> settings_;
  std::unique_ptr<TenantRegistry> registry_;
  std::unique_ptr<CloudBackup> cloud_;
  std::unique_ptr<BackupService> service_;
  std::atomic<bool> stop_{false};
  std::atomic<long> writes_{0};
  std::thread writer_;
};

LiveDatabase& live() {
  static LiveDatabase db;  // built on first use, shared by the benchmarks of the run
  return db;
}

void report(benchmark::State& state, std::uintmax_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) *
                          static_cast<std::int64_t>(state.iterations()));
  state.counters["MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// Runs a program to its end; false when it cannot be started.
bool run_tool(char** argv) {
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return true;
}

// cp of the live file, and with `then_sync` the copy flushed to disk
// (`sync FILE`): what the sweep's copy guarantees on top of cp's speed.
void plain_cp(benchmark::State& state, bool then_sync) {
  LiveDatabase& db = live();
  const fs::path dest = db.dir() / "cp-copia.db";
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    bytes = db.size();
    std::string src = db.source().string(), dst = dest.string();
    char cp[] = "/bin/cp", sync[] = "/bin/sync";
    char* cp_argv[] = {cp, src.data(), dst.data(), nullptr};
    char* sync_argv[] = {sync, dst.data(), nullptr};
    if (!run_tool(cp_argv) || (then_sync && !run_tool(sync_argv))) {
      state.SkipWithError("cp o sync no arranca");
      break;
    }
    state.PauseTiming();
    fs::remove(dest);
    state.ResumeTiming();
  }
  report(state, bytes);
}

void BM_PlainCp(benchmark::State& state) { plain_cp(state, false); }
void BM_PlainCpThenSync(benchmark::State& state) { plain_cp(state, true); }

void BM_CopyStep(benchmark::State& state) {
  LiveDatabase& db = live();
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    bytes = db.size();
    const BackupStepResult r = db.service()._copy_sqlite(db.source(), "historia_clinica_backup");
    if (!r.success) state.SkipWithError(r.path_or_error.c_str());
    state.PauseTiming();
    db.clear_backups();
    state.ResumeTiming();
  }
  report(state, bytes);
}

void BM_WholeSweep(benchmark::State& state) {
  LiveDatabase& db = live();
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    bytes = db.size();
    const BackupSweepResult r = db.service().ejecutar_backup_automatico();
    if (r.cantidad != 1 || !r.warnings.empty()) {
      state.SkipWithError(r.warnings.empty() ? "sin backup" : r.warnings.front().c_str());
    }
    state.PauseTiming();
    db.clear_backups();
    state.ResumeTiming();
  }
  report(state, bytes);
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_Encrypt(benchmark::State& state) {
  LiveDatabase& db = live();
  const std::string key = Fernet::generate_key();
  std::uintmax_t bytes = 0;
  const long before = peak_rss_kb();
  for (auto _ : state) {
    bytes = db.size();
    const ArchivoCifrado out = cifrar_archivo(db.source(), key);
    state.PauseTiming();
    fs::remove(out.path);
    state.ResumeTiming();
  }
  report(state, bytes);
  state.counters["peak_rss_growth_MB"] = static_cast<double>(peak_rss_kb() - before) / 1024.0;
}

BENCHMARK(BM_PlainCp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainCpThenSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CopyStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WholeSweep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Encrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace orvalis::bench
