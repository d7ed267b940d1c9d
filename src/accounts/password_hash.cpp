/*
 * Hashes and checks passwords with bcrypt through libxcrypt. Both public functions refuse a NUL
 * byte, cut the password to the same 72 bytes, run crypt_r in run_crypt and wipe their key copy
 * before looking at the outcome. Hashing passes a newly generated setting; verifying passes the
 * stored hash itself.
 */
#include "accounts/password_hash.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace orvalis {

namespace {

// bcrypt reads at most 72 bytes of the key; longer input gives the same hash,
// and cutting it here keeps libxcrypt's 512-byte passphrase limit out of reach.
constexpr std::size_t kBcryptMaxKeyBytes = 72;
constexpr std::size_t kBcryptHashLength = 60;

std::string key_of(std::string_view password) {
  return std::string(password.substr(0, kBcryptMaxKeyBytes));
}

// Expects "$2b$12$" style text: 7 characters of variant and cost, then 53 of salt and digest, 60
// in all. The length test comes first so the fixed indexes stay in range.
bool is_bcrypt_hash(std::string_view hash) {
  if (hash.size() != kBcryptHashLength) return false;
  if (hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9') return false;
  for (std::size_t i = 7; i < hash.size(); ++i) {
    const char c = hash[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// crypt_r with a heap work area (struct crypt_data is about 32 KiB, too big
// for a request thread's stack). Returns nullopt when the hasher refuses.
std::optional<std::string> run_crypt(const std::string& key, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(key.c_str(), setting.c_str(), data.get());
  std::optional<std::string> result;
  // libxcrypt may report failure with a string starting with "*" instead of null. The result
  // points into the work area, so it is copied before the wipe below.
  if (out != nullptr && out[0] != '*') result = std::string(out);
  // Unlike a plain memset just before the memory is freed, this wipe is not optimised away.
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

}  // namespace

std::string hash_password(std::string_view password, int cost) {
  // crypt_r reads a C string, so everything after a NUL would be silently ignored.
  if (password.find('\0') != std::string_view::npos) {
    throw PasswordHashError("la contraseña no puede contener el carácter NUL");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // The null pointer and zero length make libxcrypt draw the random bytes itself. A cost outside
  // bcrypt's range of 4 to 31 makes it return null.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                       sizeof setting) == nullptr) {
    throw PasswordHashError("no se pudo generar la sal de bcrypt");
  }
  std::string key = key_of(password);
  auto hash = run_crypt(key, setting);
  OPENSSL_cleanse(key.data(), key.size());
  if (!hash || hash->size() != kBcryptHashLength) {
    throw PasswordHashError("bcrypt no pudo calcular el hash");
  }
  return *hash;
}

std::optional<bool> verify_password(std::string_view password, std::string_view stored_hash) {
  if (!is_bcrypt_hash(stored_hash)) return std::nullopt;
  if (password.find('\0') != std::string_view::npos) return std::nullopt;
  std::string key = key_of(password);
  // The stored hash serves as the setting: crypt_r takes variant, cost and salt from its start, so
  // a matching password reproduces the entire string.
  auto computed = run_crypt(key, std::string(stored_hash));
  OPENSSL_cleanse(key.data(), key.size());
  if (!computed) return std::nullopt;
  // Sizes are compared first because CRYPTO_memcmp reads the full length of both; its running time
  // does not reveal where they differ.
  return computed->size() == stored_hash.size() &&
         CRYPTO_memcmp(computed->data(), stored_hash.data(), stored_hash.size()) == 0;
}

}  // namespace orvalis
