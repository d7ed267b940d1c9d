// Fuzzes the WireGuard public key check of the VPN enrolment: it accepts
// exactly 43 characters of the standard Base64 alphabet and a final "=",
// and every accepted key decodes to the 32 bytes of a key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "devices/vpn_enrolment.h"

namespace {

bool base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view key(reinterpret_cast<const char*>(data), size);
  const bool accepted = orvalis::VpnEnrolment::is_wireguard_pubkey(key);

  bool expected = key.size() == 44 && key[43] == '=';
  for (std::size_t i = 0; expected && i < 43; ++i) expected = base64_char(key[i]);
  if (accepted != expected) std::abort();

  if (accepted) {
    unsigned char out[64];
    const int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(key.data()), 44);
    // EVP_DecodeBlock counts the padding as a zero byte: 33 for a 32-byte key.
    if (n != 33) std::abort();
  }
  return 0;
}
