// The automatic backups: one thread that runs the sweep 120 seconds after it
// starts and then BACKUP_INTERVAL seconds after the end of each sweep, for
// as long as the scheduler lives, and logs each outcome:
//
//   [backup automático] 2 base(s) respaldada(s)
//   [backup automático] 1 base(s) respaldada(s) -- avisos: <w1>; <w2>
//   [backup automático] error: <e>
//   [backup automático] otro servidor está haciendo el backup; este lo omite
//
// The last line comes when the gate reaches across processes and another
// server of the installation holds it: that sweep covers the same
// databases, so this one is not made (the next comes after the interval).
//
// The scheduler owns the services its sweeps use (built from its own copy of
// the configuration), so it may outlive the App that started it. Sweeps
// enter `gate` like every other sweep and restore of the process.
//
// Stopping: the destructor wakes the thread, kills a dump or restore run in
// progress and joins; a SQLite copy in progress is finished first. A
// program that ends without destroying the scheduler (the desktop window's
// quick exit) simply ends the thread with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "backups/backup_service.h"
#include "backups/cloud_backup.h"
#include "backups/sweep_gate.h"
#include "data/tenant_registry.h"
#include "shell/config.h"
#include "shell/crypto_utils.h"
#include "shell/http_client.h"
#include "shell/logger.h"
#include "shell/settings.h"

namespace orvalis {

struct BackupSchedule {
  std::chrono::milliseconds first_delay{std::chrono::seconds(120)};
  std::chrono::milliseconds interval{std::chrono::seconds(1800)};

  // 120 s, then BACKUP_INTERVAL.
  static BackupSchedule from_config(const Config& config);
};

class BackupScheduler {
 public:
  // Starts the thread. `gate` and `log_out` must outlive the scheduler.
  BackupScheduler(Config config, SweepGate& gate, std::ostream& log_out, BackupSchedule schedule);
  ~BackupScheduler();
  BackupScheduler(const BackupScheduler&) = delete;
  BackupScheduler& operator=(const BackupScheduler&) = delete;

  // Makes the next sweep start now instead of at its time (also before the
  // first delay ends); the interval then counts from its end. A request
  // while a sweep runs starts another one after it. Thread-safe.
  void sweep_now();

 private:
  void loop();
  void sweep_once();
  // False when stopping was asked for while waiting.
  bool wait(std::chrono::milliseconds how_long);

  const Config config_;
  const BackupSchedule schedule_;
  Logger logger_;
  SecretSealer sealer_;
  SettingsStore settings_;
  TenantRegistry registry_;
  HttpClient http_;
  CloudBackup cloud_;
  BackupService service_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool sweep_requested_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace orvalis
