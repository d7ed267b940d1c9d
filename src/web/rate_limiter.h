// Request counters per key (route, method and client address), in fixed
// windows: a limit "10 per minute" lets 10 requests of one key through per
// window and refuses the rest until the window ends.
//
// RequestLimiter is what the web server asks; RateLimiter keeps the
// counters in this process's memory (they start afresh with every run).
// Several app servers behind one proxy share theirs elsewhere
// (SharedRateLimiter, in PostgreSQL). Implementations are thread-safe.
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

class RequestLimiter {
 public:
  virtual ~RequestLimiter() = default;
  // Counts one request under `key`; false when it goes beyond `limit` in
  // the current window (the request must then be refused with 429).
  virtual bool hit(std::string_view key, const RateLimit& limit) = 0;
};

// Windows start at a key's first request.
class RateLimiter final : public RequestLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` defaults to the steady clock; tests pass their own.
  explicit RateLimiter(Clock clock = {});

  bool hit(std::string_view key, const RateLimit& limit) override;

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
