// The cloud-backup key: derived at sign-in from the user's password and a
// per-clinic salt, kept for the backup thread. Thread-safe.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace orvalis {

inline constexpr int PBKDF2_ITERATIONS = 480000;

class KeyDerivationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A new salt: 16 random bytes in URL-safe Base64 with padding (24 characters).
std::string generar_salt();

// PBKDF2-HMAC-SHA256 over the UTF-8 password with the decoded salt, 480000
// iterations, 32 bytes, as URL-safe Base64 with padding (44 characters):
// usable directly as a Fernet key. Deterministic. Takes a noticeable
// fraction of a second. Throws KeyDerivationError when `salt_b64` is not
// URL-safe Base64 (wrong padding, characters outside the alphabet).
std::string derivar_clave(std::string_view password, std::string_view salt_b64);

}  // namespace orvalis
