// Backup encryption: a key derived from the user's password and a
// per-clinic salt, and one Fernet token over a whole backup file.
//
// Errors are exceptions (BackupCryptoError) whose message reads well after
// "Error al cifrar/subir el backup: " (the cloud upload builds that message).
// Every function is thread-safe.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvalis {

inline constexpr int PBKDF2_ITERATIONS = 480000;
// Declared as `crypto_version` by the cloud upload.
inline constexpr int kCloudBackupCryptoVersion = 1;

class BackupCryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A new salt: 16 random bytes in URL-safe Base64 with padding (24 characters).
std::string generar_salt();

// PBKDF2-HMAC-SHA256 over the UTF-8 password with the decoded salt, 480000
// iterations, 32 bytes, as URL-safe Base64 with padding (44 characters):
// usable directly as a Fernet key. Deterministic. Takes a noticeable
// fraction of a second. Throws BackupCryptoError when `salt_b64` is not
// URL-safe Base64 (wrong padding, characters outside the alphabet).
std::string derivar_clave(std::string_view password, std::string_view salt_b64);

struct ArchivoCifrado {
  std::filesystem::path path;  // path_in with ".enc" appended
  std::string sha256_hex;      // SHA-256 of the token text, lower-case hex
};

// Reads the whole of `path_in`, seals it as one Fernet token under
// `clave_b64` (current time, fresh IV) and writes the token, without a line
// end, to `path_in` + ".enc" (created or replaced). The caller deletes that
// file when done. Holds the file and its token in memory at once. Throws
// BackupCryptoError for a key that is not 32 bytes of URL-safe Base64, a
// missing or unreadable input and a failed write (no partial `.enc` is left).
ArchivoCifrado cifrar_archivo(const std::filesystem::path& path_in, std::string_view clave_b64);

}  // namespace orvalis
