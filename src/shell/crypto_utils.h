// Sealing of stored secrets with the installation key (FERNET_KEY or the
// data directory's `.fernet_key`). One SecretSealer lives in the App; the
// key is set up exactly once, at the first call, even when first calls race.
// Thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/fernet.h"

namespace orvalis {

class SecretSealer {
 public:
  // `fernet_key_env` is the FERNET_KEY environment value (may be empty);
  // `data_dir` holds `.fernet_key`. Nothing is read or written until the
  // first call.
  SecretSealer(std::string fernet_key_env, std::filesystem::path data_dir);
  // Reads FERNET_KEY from the process environment.
  explicit SecretSealer(std::filesystem::path data_dir);

  // Null for null or empty input; otherwise a fresh Fernet token.
  // Throws FernetKeyError when the configured key is malformed (the message
  // names FERNET_KEY or the key file). Key set-up (first call): FERNET_KEY,
  // else `.fernet_key`, else a new key written there with mode 600 and the
  // "ADVERTENCIA: FERNET_KEY…" warning on standard output; a key file that cannot be
  // written leaves a key for this run only.
  std::optional<std::string> encrypt_secret(std::optional<std::string_view> plain);
  // Null for null or empty input; the plain text when `stored` is a token
  // this key opens and holds UTF-8; otherwise `stored` unchanged (never an
  // error for the value itself). Throws FernetKeyError, like sealing, when
  // the configured key is malformed or its file exists but cannot be read:
  // no value can be opened then, and passing tokens through unopened would
  // hide the fault.
  std::optional<std::string> decrypt_secret(std::optional<std::string_view> stored);

 private:
  const Fernet& key();

  std::string fernet_key_env_;
  std::filesystem::path data_dir_;
  std::once_flag once_;
  std::unique_ptr<Fernet> fernet_;
  std::string key_error_;  // set when the key is malformed
};

}  // namespace orvalis
