/*
 * Seals and opens Fernet tokens with OpenSSL, and supplies the Base64, random and hash helpers
 * around them. A token is the URL-safe Base64 of a version byte, an 8-byte time, a 16-byte IV,
 * AES-128-CBC cipher text and a 32-byte HMAC over everything before it. encrypt_at() builds that
 * layout and open_token() takes it apart, checking shape and tag before decrypting. A token that
 * does not open gives nullopt, while a failed hash or encryption throws.
 */
#include "shell/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <memory>

namespace orvalis {
namespace {

constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kTimeLen = 8;
constexpr std::size_t kIvLen = 16;
constexpr std::size_t kBlock = 16;
constexpr std::size_t kMacLen = 32;
// 1 + 8 + 16 = 25 bytes stand before the cipher text.
constexpr std::size_t kHeaderLen = 1 + kTimeLen + kIvLen;
constexpr std::uint64_t kMaxClockSkew = 60;  // seconds, as the Fernet format allows

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of each byte as a URL-safe Base64 digit, or -1.
constexpr std::array<signed char, 256> make_digit_table() {
  std::array<signed char, 256> t{};
  // Zero would be the digit 'A', so non-digits need a negative mark. '=' gets it too, which makes
  // the decoder refuse misplaced padding.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr std::array<signed char, 256> kDigit = make_digit_table();

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Frees the context on every way out of aes_cbc(), throws included.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// A result of any length but 32 counts as failure, because callers compare and append exactly
// kMacLen bytes.
std::array<unsigned char, kMacLen> hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, kMacLen> out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(data), data.size(),
           out.data(), &len) == nullptr ||
      len != kMacLen) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return out;
}

// AES-128-CBC with PKCS7 padding. Returns nullopt when decryption finds bad
// padding; throws on an internal OpenSSL failure.
std::optional<std::string> aes_cbc(bool encrypt, std::string_view key, std::string_view iv,
                                   std::string_view in) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
  // Only pointers are passed, so OpenSSL cannot check lengths: key and IV must hold 16 bytes each.
  // The Fernet constructor ensures this for the key, encrypt_at() and open_token() for the IV.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, bytes_of(key), bytes_of(iv),
                        encrypt ? 1 : 0) != 1) {
    throw std::runtime_error("AES-128-CBC init failed");
  }
  // PKCS7 adds 1 to 16 bytes, so the output can outgrow the input by one block: 5 bytes become 16,
  // and 16 become 32. The string is cut to its real length at the end.
  std::string out(in.size() + kBlock, '\0');
  auto* out_p = reinterpret_cast<unsigned char*>(out.data());
  std::size_t total = 0;
  // EVP_CipherUpdate takes an int length: feed large inputs in chunks.
  constexpr std::size_t kChunk = 1 << 30;
  for (std::size_t off = 0; off < in.size(); off += kChunk) {
    const std::size_t n = std::min(kChunk, in.size() - off);
    int len = 0;
    if (EVP_CipherUpdate(ctx.get(), out_p + total, &len, bytes_of(in) + off, static_cast<int>(n)) !=
        1) {
      if (encrypt) throw std::runtime_error("AES-128-CBC failed");
      return std::nullopt;
    }
    // Counts bytes written, not bytes fed: OpenSSL may hold back a block until the final call.
    total += static_cast<std::size_t>(len);
  }
  int len = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out_p + total, &len) != 1) {
    if (encrypt) throw std::runtime_error("AES-128-CBC failed");
    return std::nullopt;  // bad padding
  }
  total += static_cast<std::size_t>(len);
  out.resize(total);
  return out;
}

std::uint64_t now_unix() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

// Opens a token; `ttl` unset means no age limit.
std::optional<std::string> open_token(std::string_view signing_key, std::string_view encryption_key,
                                      std::string_view token, std::optional<std::uint64_t> ttl,
                                      std::uint64_t now) {
  const auto raw = base64url_decode(token);
  if (!raw) return std::nullopt;
  // Version, time, IV, at least one cipher block, tag; cipher text in whole blocks.
  if (raw->size() < kHeaderLen + kBlock + kMacLen) return std::nullopt;
  // The size check before this keeps the unsigned subtraction from wrapping. The shortest token
  // has 25 + 16 + 32 = 73 bytes; 89 also passes, while 80 leaves 23 bytes of cipher text and is
  // refused.
  if ((raw->size() - kHeaderLen - kMacLen) % kBlock != 0) return std::nullopt;
  if (static_cast<unsigned char>((*raw)[0]) != kVersion) return std::nullopt;

  const std::string_view all(*raw);
  const std::string_view signed_part = all.substr(0, all.size() - kMacLen);
  // The tag is checked before decryption, so bad padding is never reported for data that this key
  // did not sign.
  const auto expected = hmac_sha256(signing_key, signed_part);
  // Unlike memcmp(), this takes the same time wherever the bytes differ, so timing does not tell
  // how much of a tag was right.
  if (CRYPTO_memcmp(expected.data(), all.data() + signed_part.size(), kMacLen) != 0) {
    return std::nullopt;
  }

  std::uint64_t ts = 0;
  // Most significant byte first, as encrypt_at() writes it. The cast keeps bytes from 0x80 up from
  // being sign-extended over the earlier ones.
  for (std::size_t i = 1; i <= kTimeLen; ++i) ts = (ts << 8) | static_cast<unsigned char>(all[i]);
  // With a ttl of 100 and now at 1000, time stamps from 900 to 1060 pass; 899 is expired and 1061
  // lies too far ahead.
  if (ttl) {
    // Written as differences so that hostile time stamps cannot overflow.
    if (ts < now && now - ts > *ttl) return std::nullopt;           // expired
    if (ts > now && ts - now > kMaxClockSkew) return std::nullopt;  // from the future
  }

  const std::string_view iv = all.substr(1 + kTimeLen, kIvLen);
  const std::string_view cipher = signed_part.substr(kHeaderLen);
  return aes_cbc(false, encryption_key, iv, cipher);
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  // Filling with '=' puts the padding in place beforehand: 4 bytes need (4 + 2) / 3 * 4 = 8
  // characters, and the last two are never overwritten.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  const auto* p = bytes_of(bytes);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left, padded with zero bits on the right. The single byte 0xFF gives
    // digits 63 and 48, so "_w==".
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    if (rest == 2) *o++ = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // Padding is required, so any other length is refused. Empty text is valid and decodes to an
  // empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') {
    pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  }
  const auto* in = bytes_of(text);
  std::string out(text.size() / 4 * 3 - pad, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The padded group stays out of the main loop, which would refuse its '=' as a non-digit.
  const std::size_t full = text.empty() ? 0 : (pad ? text.size() - 4 : text.size());
  std::size_t i = 0;
  for (; i < full; i += 4) {
    const int a = kDigit[in[i]], b = kDigit[in[i + 1]], c = kDigit[in[i + 2]],
              d = kDigit[in[i + 3]];
    // A -1 has its sign bit set and OR keeps it, so one test covers all four digits.
    if ((a | b | c | d) < 0) return std::nullopt;
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) |
                            (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    *o++ = static_cast<unsigned char>(v >> 16);
    *o++ = static_cast<unsigned char>(v >> 8);
    *o++ = static_cast<unsigned char>(v);
  }
  if (pad) {  // the last group: 2 or 3 digits, then '=' padding
    // "_w==" gives 63 and 48, which join to the single byte 0xFF. In "A===" the third '=' falls on
    // the second digit and is refused.
    const int a = kDigit[in[i]], b = kDigit[in[i + 1]];
    const int c = pad == 1 ? kDigit[in[i + 2]] : 0;
    if ((a | b | c) < 0) return std::nullopt;
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) |
                            (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6);
    *o++ = static_cast<unsigned char>(v >> 16);
    if (pad == 1) *o++ = static_cast<unsigned char>(v >> 8);
  }
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // Throws rather than returning the zero-filled string, since the bytes serve as keys and IVs.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("the system random source failed (RAND_bytes)");
  }
  return out;
}

// The 32-byte digest comes back as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

Fernet::Fernet(std::string_view key_b64) {
  auto raw = base64url_decode(key_b64);
  // 32 bytes encode to 44 characters, the last of them '='. White space is not skipped, so callers
  // must strip the text first, as SecretSealer::key() does.
  if (!raw || raw->size() != 32) {
    throw FernetKeyError(
        "la clave Fernet debe ser 32 bytes en Base64 URL-safe (44 caracteres con '=')");
  }
  // The first half signs and the second encrypts; swapping them would make existing tokens
  // unreadable.
  signing_key_ = raw->substr(0, 16);
  encryption_key_ = raw->substr(16, 16);
  // Wipes the decoded copy once both halves are taken. Unlike a plain memset(), this call is not
  // optimized away.
  OPENSSL_cleanse(raw->data(), raw->size());
}

std::string Fernet::generate_key() { return base64url_encode(random_bytes(32)); }

// Each call draws a new IV, so sealing the same text twice gives different tokens.
std::string Fernet::encrypt(std::string_view plain) const {
  return encrypt_at(plain, now_unix(), random_bytes(kIvLen));
}

// The result depends on nothing but the key and the arguments, so equal input gives an equal
// token. The caller must supply a fresh, unpredictable IV for real use.
std::string Fernet::encrypt_at(std::string_view plain, std::uint64_t unix_time,
                               std::string_view iv) const {
  // aes_cbc() reads 16 bytes from the pointer whatever the view's size, so a shorter IV must be
  // stopped here.
  if (iv.size() != kIvLen) throw std::invalid_argument("Fernet IV must be 16 bytes");
  // When encrypting, aes_cbc() throws instead of returning nullopt, so the dereference always has
  // a value.
  const std::string cipher = *aes_cbc(true, encryption_key_, iv, plain);
  std::string raw;
  raw.reserve(kHeaderLen + cipher.size() + kMacLen);
  raw.push_back(static_cast<char>(kVersion));
  for (int shift = 56; shift >= 0; shift -= 8) {
    raw.push_back(static_cast<char>((unix_time >> shift) & 0xff));
  }
  raw.append(iv);
  raw.append(cipher);
  // Computed while `raw` holds everything but the tag, the same range that open_token() checks.
  const auto mac = hmac_sha256(signing_key_, raw);
  raw.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  return base64url_encode(raw);
}

// With no ttl the age is not checked and the 0 passed as `now` goes unused, so stored secrets open
// however old they are.
std::optional<std::string> Fernet::decrypt(std::string_view token) const {
  return open_token(signing_key_, encryption_key_, token, std::nullopt, 0);
}

// The caller supplies `now`, so the age check does not read the clock itself.
std::optional<std::string> Fernet::decrypt(std::string_view token, std::uint64_t ttl_seconds,
                                           std::uint64_t now) const {
  return open_token(signing_key_, encryption_key_, token, ttl_seconds, now);
}

}  // namespace orvalis
