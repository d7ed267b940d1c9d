/*
 * Runs backup sweeps on a single thread that alternates between waiting and sweeping. Other
 * threads set a flag under mutex_ and notify wake_; wait() turns the flags into a decision to
 * sweep or to end the loop.
 */
#include "backups/backup_scheduler.h"

namespace orvalis {

BackupSchedule BackupSchedule::from_config(const Config& config) {
  BackupSchedule s;
  s.interval = std::chrono::seconds(config.BACKUP_INTERVAL);
  return s;
}

BackupScheduler::BackupScheduler(Config config, SweepGate& gate, std::ostream& log_out,
                                 BackupSchedule schedule)
    : config_(std::move(config)),
      schedule_(schedule),
      logger_(log_out),
      sealer_(config_.FERNET_KEY, config_.DATA_DIR),
      settings_(config_.DATA_DIR),
      registry_(config_, sealer_),
      cloud_(settings_, registry_, http_, config_.CENTRAL_SERVER_URL),
      service_(config_, settings_, registry_, cloud_, gate, logger_),
      thread_([this] { loop(); }) {}

BackupScheduler::~BackupScheduler() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // Comes before the join, which would otherwise wait for a running sweep to end in its own time.
  service_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackupScheduler::sweep_now() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sweep_requested_ = true;
  }
  wake_.notify_all();
}

bool BackupScheduler::wait(std::chrono::milliseconds how_long) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, how_long, [this] { return stopping_ || sweep_requested_; });
  // Cleared before the sweep starts, so a request made during it sets the flag again and the next
  // wait returns at once. Several requests during one sweep merge into one.
  sweep_requested_ = false;
  return !stopping_;
}

void BackupScheduler::loop() {
  if (!wait(schedule_.first_delay)) return;
  do {
    sweep_once();
  } while (wait(schedule_.interval));
}

// Exceptions end here: one leaving the thread's function would terminate the process. After a
// failed or skipped sweep the loop simply waits for the next interval.
void BackupScheduler::sweep_once() {
  try {
    const std::optional<BackupSweepResult> made = service_.ejecutar_backup_si_nadie_mas();
    if (!made) {
      logger_.line("[backup automático] otro servidor está haciendo el backup; este lo omite");
      return;
    }
    const BackupSweepResult& r = *made;
    std::string line =
        "[backup automático] " + std::to_string(r.cantidad) + " base(s) respaldada(s)";
    if (!r.warnings.empty()) {
      line += " -- avisos: ";
      for (std::size_t i = 0; i < r.warnings.size(); ++i) {
        if (i > 0) line += "; ";
        line += r.warnings[i];
      }
    }
    logger_.line(line);
  } catch (const std::exception& e) {
    logger_.line("[backup automático] error: ", e.what());
  }
}

}  // namespace orvalis
