// The Fernet token format (version 0x80, AES-128-CBC + HMAC-SHA256,
// URL-safe Base64), byte-compatible with the published Fernet format.
// A Fernet object is immutable after construction and safe to share between
// threads.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvalis {

class FernetKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Fernet {
 public:
  // `key_b64` is 32 bytes in URL-safe Base64 (44 characters with padding).
  // Throws FernetKeyError when it does not decode to exactly 32 bytes.
  explicit Fernet(std::string_view key_b64);

  // A new random key, 44 characters of URL-safe Base64.
  static std::string generate_key();

  // Seals `plain` (any bytes) with the current time and a fresh random IV.
  std::string encrypt(std::string_view plain) const;
  // Same, with an explicit creation time and IV (16 bytes): for test vectors.
  std::string encrypt_at(std::string_view plain, std::uint64_t unix_time,
                         std::string_view iv) const;

  // Opens a token. nullopt when it is not a well-formed token, its tag does
  // not match this key, or its padding is wrong. When `ttl_seconds` is set,
  // a token older than that (or more than 60 s in the future) also fails,
  // measured against `now` (unix seconds).
  std::optional<std::string> decrypt(std::string_view token) const;
  std::optional<std::string> decrypt(std::string_view token, std::uint64_t ttl_seconds,
                                     std::uint64_t now) const;

 private:
  std::string signing_key_;     // 16 bytes
  std::string encryption_key_;  // 16 bytes
};

// URL-safe Base64 with `=` padding. Decoding returns nullopt for any
// character outside the alphabet or wrong padding.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// `n` bytes from the operating system's cryptographic random source.
std::string random_bytes(std::size_t n);

// SHA-256 of `bytes` as 64 lower-case hex characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace orvalis
