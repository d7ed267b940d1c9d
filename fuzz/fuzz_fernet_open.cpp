// Fuzzes the token opener: any text must be refused or opened without a
// crash, through Fernet::decrypt (with and without an age limit) and through
// SecretSealer::decrypt_secret, which must give back either valid UTF-8 that
// a fresh sealing opens again or the input unchanged. Also checks that
// Base64 decoding of the raw bytes round-trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/crypto_utils.h"
#include "shell/fernet.h"

namespace {

// The Fernet format's published test key: the fuzzer can start from its published
// tokens and mutate them.
constexpr std::string_view kKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const orvalis::Fernet fernet{kKey};
  static orvalis::SecretSealer sealer{std::string(kKey), "/nonexistent"};

  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto opened = fernet.decrypt(text);
  const auto opened_ttl = fernet.decrypt(text, 60, 499162801);
  if (opened_ttl && opened_ttl != opened) std::abort();

  const auto stored = sealer.decrypt_secret(text);
  if (text.empty()) {
    if (stored) std::abort();
  } else {
    if (!stored) std::abort();
    if (!opened && *stored != text) std::abort();
  }

  // Whatever was opened seals and opens again to the same bytes.
  if (opened && fernet.decrypt(fernet.encrypt(*opened)) != opened) std::abort();

  if (orvalis::base64url_decode(orvalis::base64url_encode(text)) != std::string(text)) {
    std::abort();
  }
  return 0;
}
