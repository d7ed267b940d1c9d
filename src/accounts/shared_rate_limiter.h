// The request limits (the sign-in's "10 per minute" and the like) counted
// in PostgreSQL, so that several app servers behind one proxy hold them
// together: the key carries the client address the proxy forwarded, and
// every server counts in the same row.
//
// Windows are aligned to the wall clock (a minute limit's window is the
// calendar minute), so servers agree on them without talking; a server
// whose clock runs behind counts into the newest window the row has seen.
// Rows live in the table limite_solicitudes of `dsn` (created on first use)
// and expired ones are deleted now and then.
//
// Every hit is one short transaction on a connection of its own (through
// pgbouncer on loopback well under a millisecond). When PostgreSQL cannot
// be reached the limit is counted in this process instead, as a desktop
// does (one log line when that starts and one when it ends): the limit then
// holds per server rather than not at all.
//
// Thread-safe. `logger` must outlive the limiter.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "shell/logger.h"
#include "web/rate_limiter.h"

namespace orvalis {

class SharedRateLimiter final : public RequestLimiter {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // `dsn`: the installation's PostgreSQL database (POSTGRES_DSN). `clock`
  // defaults to the system clock; tests pass their own.
  SharedRateLimiter(std::string dsn, Logger& logger, WallClock clock = {});

  bool hit(std::string_view key, const RateLimit& limit) override;

 private:
  // The count of `key` in its window after this hit. Throws DbError.
  std::int64_t count_in_database(std::string_view key, const RateLimit& limit);

  const std::string dsn_;
  Logger& logger_;
  WallClock clock_;
  RateLimiter fallback_;
  std::atomic<bool> table_ready_{false};
  std::atomic<bool> falling_back_{false};
  std::atomic<unsigned> hits_{0};
};

}  // namespace orvalis
