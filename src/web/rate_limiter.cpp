/*
 * Counts hits per key in fixed windows that start with a key's first hit and are replaced by the
 * first hit after they expire. parse() turns configuration text into a count and a period, which
 * hit() applies to the key it is given. The table is shared under one mutex, and old windows are
 * swept out during ordinary hits, without a thread of its own.
 */
#include "web/rate_limiter.h"

#include <charconv>
#include <stdexcept>

#include "web/http_util.h"

namespace orvalis {
namespace {

// Expired windows are dropped every this many hits, so a stream of
// one-off addresses cannot grow the table without bound.
constexpr std::size_t kSweepEvery = 4096;

}  // namespace

RateLimit RateLimit::parse(std::string_view text) {
  std::string_view s = trim(text);
  int count = 0;
  // Stops at the first character that is no digit, so "5/minute" gives 5 with `end` at the slash.
  // A number too large for int sets `ec` and is refused with the rest.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), count);
  if (ec != std::errc{} || count < 1) {
    throw std::invalid_argument("límite inválido: " + std::string(text));
  }
  s = trim(s.substr(static_cast<std::size_t>(end - s.data())));
  if (s.starts_with("per ")) {
    s = trim(s.substr(4));
  } else if (s.starts_with("/")) {
    s = trim(s.substr(1));
  } else {
    throw std::invalid_argument("límite inválido: " + std::string(text));
  }
  RateLimit limit;
  limit.count = count;
  if (s == "second") {
    limit.period = std::chrono::seconds(1);
  } else if (s == "minute") {
    limit.period = std::chrono::seconds(60);
  } else if (s == "hour") {
    limit.period = std::chrono::seconds(3600);
  } else if (s == "day") {
    limit.period = std::chrono::seconds(86400);
  } else {
    throw std::invalid_argument("límite inválido: " + std::string(text));
  }
  return limit;
}

RateLimiter::RateLimiter(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

bool RateLimiter::hit(std::string_view key, const RateLimit& limit) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  // Sweeping comes before the lookup because it may erase the very window `it` would point to.
  if (++hits_since_sweep_ >= kSweepEvery) sweep_locked(now);
  auto it = windows_.find(std::string(key));
  if (it == windows_.end()) {
    windows_.emplace(std::string(key), Window{now, limit.period, 1});
    return true;
  }
  Window& w = it->second;
  // The window expires by the period it was opened with, even if this call brings another limit.
  if (now - w.start >= w.period) {
    w = Window{now, limit.period, 1};
    return true;
  }
  // With a count of 2, the first hit opens the window at 1, the second makes it 2 and the third is
  // refused. A refused hit neither counts nor extends the window.
  if (w.count >= limit.count) return false;
  ++w.count;
  return true;
}

void RateLimiter::reset() {
  std::lock_guard lock(mutex_);
  windows_.clear();
}

// Must be called with mutex_ held, as hit() does.
void RateLimiter::sweep_locked(std::chrono::steady_clock::time_point now) {
  hits_since_sweep_ = 0;
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.start >= it->second.period) {
      it = windows_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace orvalis
