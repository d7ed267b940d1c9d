// The sign-out times of the account store as the sign-in manager reads
// them (SessionValidity), with a short cache: every signed-in request asks,
// and a store read per request would cost more than the rest of it.
//
// A sign-out on this server counts at once here. Another app server that
// shares the store sees it within `refresh` (its cached time for that user
// is read again after that long). When the store cannot be read, the last
// time read stands (none: every session counts), so an outage of the
// store does not sign everyone out.
//
// Thread-safe. `store` must outlive this object.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "accounts/auth_service.h"
#include "web/auth.h"

namespace orvalis {

class SignOutStore : public SessionValidity {
 public:
  explicit SignOutStore(const AuthService& store,
                        std::chrono::milliseconds refresh = std::chrono::seconds(2));

  std::optional<std::int64_t> valid_from(std::string_view username) const override;
  void end_sessions(std::string_view username, std::int64_t now_ms) const override;

 private:
  struct Entry {
    std::optional<std::int64_t> valid_from;
    std::chrono::steady_clock::time_point read_at;
  };

  const AuthService& store_;
  const std::chrono::milliseconds refresh_;
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, Entry> cache_;
};

}  // namespace orvalis
