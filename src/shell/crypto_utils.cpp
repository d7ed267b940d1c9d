/*
 * Encrypts and decrypts stored secrets under one installation key that is chosen on first need.
 * encrypt_secret() and decrypt_secret() deal with empty input themselves and otherwise go through
 * key(), whose single guarded run leaves either a Fernet or an error text in the object. Both
 * members are written only inside that run and only read afterwards, so threads can share the
 * object without a further lock.
 */
#include "shell/crypto_utils.h"

#include <cstdlib>
#include <iostream>

#include "shell/text_util.h"

namespace orvalis {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

SecretSealer::SecretSealer(std::string fernet_key_env, std::filesystem::path data_dir)
    : fernet_key_env_(std::move(fernet_key_env)), data_dir_(std::move(data_dir)) {}

SecretSealer::SecretSealer(std::filesystem::path data_dir)
    : SecretSealer(env_or_empty("FERNET_KEY"), std::move(data_dir)) {}

const Fernet& SecretSealer::key() {
  std::call_once(once_, [this] {
    // Never throws out of call_once: the outcome is recorded, so a malformed
    // key is reported the same way on every call instead of being retried.
    const std::string from_env = strip(fernet_key_env_);
    if (!from_env.empty()) {
      try {
        fernet_ = std::make_unique<Fernet>(from_env);
      } catch (const FernetKeyError&) {
        key_error_ =
            "FERNET_KEY no es una clave Fernet válida: debe ser 32 bytes en Base64 URL-safe "
            "(44 caracteres)";
      }
      // Returns even when the key was malformed: falling through would seal values under a key
      // other than the configured one.
      return;
    }

    const std::filesystem::path key_path = data_dir_ / ".fernet_key";
    std::error_code ec;
    if (std::filesystem::exists(key_path, ec)) {
      const auto content = read_whole_file(key_path);
      if (!content) {
        // An existing key file we cannot read is not replaced: values sealed
        // under it would become unreadable for good.
        key_error_ = "no se pudo leer la clave de " + key_path.string();
        return;
      }
      const std::string from_file = strip(*content);
      // A blank key file counts as no key and is written over below; a malformed one is reported
      // and left in place.
      if (!from_file.empty()) {
        try {
          fernet_ = std::make_unique<Fernet>(from_file);
        } catch (const FernetKeyError&) {
          key_error_ = "la clave de " + key_path.string() +
                       " no es una clave Fernet válida: debe ser 32 bytes en Base64 URL-safe "
                       "(44 caracteres)";
        }
        return;
      }
    }

    const std::string fresh = Fernet::generate_key();
    (void)write_private_file(key_path, fresh);  // a failure leaves a run-only key
    fernet_ = std::make_unique<Fernet>(fresh);
    std::cout << "ADVERTENCIA: FERNET_KEY no configurada en .env. Se generó una clave nueva y se "
                 "guardó en "
              << key_path.string()
              << ". Configurá FERNET_KEY explícitamente en el .env de producción." << std::endl;
  });
  // Outside call_once, so later calls throw the recorded error too, not just the first.
  if (!fernet_) throw FernetKeyError(key_error_);
  return *fernet_;
}

std::optional<std::string> SecretSealer::encrypt_secret(std::optional<std::string_view> plain) {
  // Returning before key() means that empty input neither needs a valid key nor creates a key
  // file.
  if (!plain || plain->empty()) return std::nullopt;
  return key().encrypt(*plain);
}

std::optional<std::string> SecretSealer::decrypt_secret(std::optional<std::string_view> stored) {
  if (!stored || stored->empty()) return std::nullopt;
  auto opened = key().decrypt(*stored);
  if (!opened || !is_valid_utf8(*opened)) return std::string(*stored);
  return opened;
}

}  // namespace orvalis
