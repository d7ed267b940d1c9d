// A SweepGate across processes: several app servers on one PostgreSQL
// database make one backup sweep at a time, and a restore on one of them
// waits for a sweep on another.
//
// Inside the process a mutex serialises holders as ProcessSweepGate does.
// Across processes the holder keeps a connection of its own to `dsn` with
// one transaction open for as long as it is inside, holding the
// transaction-scoped advisory lock kSweepLockKey. A transaction-scoped lock
// is what a pgbouncer in transaction mode keeps: the pooler gives the
// transaction one server connection until it ends, whereas a session lock
// would stay behind on a pooled connection that others then use. The lock
// goes with the transaction: leave() ends it, and so does a lost
// connection or a crashed server (PostgreSQL rolls the transaction back).
// A pooler or server time-out on idle transactions
// (idle_transaction_timeout, idle_in_transaction_session_timeout) must
// therefore stay off, or longer than a sweep, for this connection's role.
//
// enter() waits for the lock (a restore, the "Backup ahora" button);
// enter_unless_held_elsewhere() answers false at once when another process
// holds it (the timer's sweep, which then skips). Both throw DbError when
// PostgreSQL cannot be reached; the process mutex is then not held.
//
// Thread-safe; must outlive every service that uses it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "backups/sweep_gate.h"
#include "data/db_backend.h"

namespace orvalis {

// The advisory lock's key: the same number in every server of an
// installation ("orvalis" and "backup" in ASCII, to stay clear of the keys
// other tools pick).
inline constexpr std::int64_t kSweepLockKey = 0x6f7276616c626b70;

class PostgresSweepGate final : public SweepGate {
 public:
  // `dsn`: the installation's PostgreSQL database (POSTGRES_DSN), directly
  // or through pgbouncer. Connects only when entered.
  explicit PostgresSweepGate(std::string dsn);

  void enter() override;
  bool enter_unless_held_elsewhere() override;
  void leave() noexcept override;

 private:
  // Locks mutex_, then takes the advisory lock (waiting or not); false,
  // with mutex_ released again, when `wait` is false and it is taken.
  bool take(bool wait);

  const std::string dsn_;
  std::mutex mutex_;
  std::optional<CompatConnection> held_;  // while inside; guarded by mutex_
};

}  // namespace orvalis
