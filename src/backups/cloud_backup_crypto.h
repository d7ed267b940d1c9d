// Backup encryption: one Fernet token over a whole backup file, under the
// key derived from the user's password and the clinic's salt at sign-in
// (shell/key_derivation.h).
//
// Errors are exceptions (BackupCryptoError) whose message reads well after
// "Error al cifrar/subir el backup: " (the cloud upload builds that message).
// Every function is thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shell/key_derivation.h"

namespace orvalis {

// Declared as `crypto_version` by the cloud upload.
inline constexpr int kCloudBackupCryptoVersion = 1;

class BackupCryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ArchivoCifrado {
  std::filesystem::path path;  // path_in with ".enc" appended
  std::string sha256_hex;      // SHA-256 of the token text, lower-case hex
};

// Seals the whole of `path_in` as one Fernet token under `clave_b64`
// (current time, fresh IV) and writes the token, without a line end, to
// `path_in` + ".enc" (created or replaced). The caller deletes that file
// when done. Streams: the input is read and the token written in chunks of
// 64 KiB (the token's HMAC comes last), so memory stays constant whatever
// the file's size; the bytes are those of Fernet::encrypt over the whole
// file. Throws BackupCryptoError for a key that is not 32 bytes of URL-safe
// Base64, a missing or unreadable input and a failed write (no partial
// `.enc` is left).
ArchivoCifrado cifrar_archivo(const std::filesystem::path& path_in, std::string_view clave_b64);

// The same with the token's creation time and IV (16 bytes) given: the
// token then equals Fernet(clave_b64).encrypt_at(content, unix_time, iv).
ArchivoCifrado cifrar_archivo_en(const std::filesystem::path& path_in, std::string_view clave_b64,
                                 std::uint64_t unix_time, std::string_view iv);

}  // namespace orvalis
