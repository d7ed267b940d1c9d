#include "backups/postgres_sweep_gate.h"

#include <utility>

namespace orvalis {

PostgresSweepGate::PostgresSweepGate(std::string dsn) : dsn_(std::move(dsn)) {}

bool PostgresSweepGate::take(bool wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  CompatConnection conn = open_postgresql(dsn_);
  // The statement opens the transaction that keeps the lock; it stays open
  // until leave().
  auto cursor = conn.cursor();
  if (wait) {
    cursor.execute("SELECT pg_advisory_xact_lock(?)", {kSweepLockKey});
  } else {
    const auto row =
        cursor.execute("SELECT pg_try_advisory_xact_lock(?)", {kSweepLockKey}).fetchone();
    if (!row || (*row)[0].int_or(0) != 1) return false;  // lock and conn released here
  }
  held_.emplace(std::move(conn));
  lock.release();  // leave() unlocks
  return true;
}

void PostgresSweepGate::enter() { take(true); }

bool PostgresSweepGate::enter_unless_held_elsewhere() { return take(false); }

void PostgresSweepGate::leave() noexcept {
  if (held_) {
    // Closing ends the transaction and with it the lock.
    held_->rollback_quietly();
    held_->close();
    held_.reset();
  }
  mutex_.unlock();
}

}  // namespace orvalis
