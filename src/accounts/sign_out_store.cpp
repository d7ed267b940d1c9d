#include "accounts/sign_out_store.h"

namespace orvalis {

SignOutStore::SignOutStore(const AuthService& store, std::chrono::milliseconds refresh)
    : store_(store), refresh_(refresh) {}

std::optional<std::int64_t> SignOutStore::valid_from(std::string_view username) const {
  const auto now = std::chrono::steady_clock::now();
  const std::string key(username);
  {
    std::lock_guard lock(mutex_);
    const auto it = cache_.find(key);
    if (it != cache_.end() && now - it->second.read_at < refresh_) return it->second.valid_from;
  }
  // Read outside the lock: other users' requests need not wait for it.
  const Result<std::int64_t> read = store_.sesiones_validas_desde(username);
  std::lock_guard lock(mutex_);
  Entry& entry = cache_[key];
  if (read.ok()) {
    entry.valid_from = read.value();
  } else if (read.error().code == ErrorCode::kNotFound) {
    entry.valid_from.reset();
  }  // unavailable: keep what was known
  entry.read_at = now;
  return entry.valid_from;
}

void SignOutStore::end_sessions(std::string_view username, std::int64_t now_ms) const {
  // Counted here even when the store cannot record it, so at least this
  // server ends the session.
  (void)store_.cerrar_sesiones(username, now_ms);
  std::lock_guard lock(mutex_);
  cache_[std::string(username)] = Entry{now_ms, std::chrono::steady_clock::now()};
}

}  // namespace orvalis
