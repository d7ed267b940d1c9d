// bcrypt password hashes through libxcrypt.
//
// New hashes use variant $2b$ at cost 12 with a fresh salt from the
// operating system's random source. Hashes of variants $2a$, $2b$ and $2y$
// made by any bcrypt implementation verify, at the cost written in each.
// Only the first 72 bytes of a password count (bcrypt's own limit).
// Thread-safe: no state; each call allocates its own work area.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvalis {

// Raised when a password cannot be hashed (a NUL byte in it, or the
// system's hasher refusing to work).
class PasswordHashError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kBcryptCost = 12;

// The 60-character bcrypt hash of `password`. Throws PasswordHashError.
std::string hash_password(std::string_view password, int cost = kBcryptCost);

// Whether `password` matches `stored_hash`. nullopt when `stored_hash` is
// not a bcrypt hash that can be read (wrong prefix, length or alphabet),
// or when `password` holds a NUL byte.
std::optional<bool> verify_password(std::string_view password, std::string_view stored_hash);

}  // namespace orvalis
