// In-memory request counters per key (route, method and client address),
// in fixed windows: a limit "10 per minute" lets 10 requests of one key
// through per started minute and refuses the rest until the window ends.
// Counters start afresh with every run. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvalis {

struct RateLimit {
  int count = 0;
  std::chrono::seconds period{60};

  // Parses "N per second|minute|hour|day" (also "N/minute"); throws
  // std::invalid_argument for anything else or N < 1.
  static RateLimit parse(std::string_view text);
};

class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` defaults to the steady clock; tests pass their own.
  explicit RateLimiter(Clock clock = {});

  // Counts one request under `key`; false when it goes beyond `limit` in
  // the current window (the request must then be refused with 429).
  bool hit(std::string_view key, const RateLimit& limit);

  // Forgets every counter.
  void reset();

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    std::chrono::seconds period;
    int count = 0;
  };
  void sweep_locked(std::chrono::steady_clock::time_point now);

  Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;
  std::size_t hits_since_sweep_ = 0;
};

}  // namespace orvalis
