/*
 * Makes random salts and stretches a password with a decoded salt into a Base64 key, reporting bad
 * salts and OpenSSL failures as KeyDerivationError.
 */
#include "shell/key_derivation.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <optional>

#include "shell/crypto_utils.h"

namespace orvalis {

std::string generar_salt() { return base64url_encode(random_bytes(16)); }

std::string derivar_clave(std::string_view password, std::string_view salt_b64) {
  // Checked before decoding so that non-ASCII input gets its own message; unsigned char keeps such
  // bytes from comparing as negative.
  for (unsigned char c : salt_b64) {
    if (c >= 0x80) throw KeyDerivationError("la sal contiene caracteres fuera de ASCII");
  }
  const std::optional<std::string> salt = base64url_decode(salt_b64);
  if (!salt) throw KeyDerivationError("la sal no es Base64 URL-safe válido");
  unsigned char key[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt->data()),
                        static_cast<int>(salt->size()), PBKDF2_ITERATIONS, EVP_sha256(), sizeof key,
                        key) != 1) {
    throw KeyDerivationError("falló la derivación de la clave (PBKDF2)");
  }
  std::string out =
      base64url_encode(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
  // A plain memset before return could be optimised away; this call is not.
  OPENSSL_cleanse(key, sizeof key);
  return out;
}

}  // namespace orvalis
