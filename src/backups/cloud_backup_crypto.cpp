/*
 * Turns a file into a Fernet token on disk in a single pass, with three OpenSSL states running
 * side by side. Plaintext goes through AES-CBC; the ciphertext then feeds both the HMAC and the
 * Base64 writer, and the writer's text feeds both the output file and a SHA-256. The HMAC
 * therefore covers raw token bytes, while the SHA-256 covers the text as stored. The closing calls
 * depend on their order: cipher final, HMAC final, writer finish, digest final.
 */
#include "backups/cloud_backup_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "shell/fernet.h"

namespace orvalis {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

namespace {

// These deleters let unique_ptr free the OpenSSL objects when check() throws partway.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Writes URL-safe Base64 of a byte stream as it comes: whole groups of three
// bytes are encoded at once, the rest waits for more (or for finish()), so
// the text equals base64url_encode of the whole stream. Every text byte
// written also goes into a SHA-256.
class Base64Writer {
 public:
  Base64Writer(std::ofstream& out, EVP_MD_CTX* sha) : out_(out), sha_(sha) {}

  // At most two bytes stay behind in pending_. The 25-byte header gives 24 bytes as 32 characters
  // and leaves 1; a 65536-byte chunk then makes 65537, of which 65535 are encoded and 2 wait.
  void add(const unsigned char* bytes, std::size_t n) {
    pending_.append(reinterpret_cast<const char*>(bytes), n);
    const std::size_t whole = pending_.size() / 3 * 3;
    if (whole == 0) return;
    emit(base64url_encode(std::string_view(pending_).substr(0, whole)));
    pending_.erase(0, whole);
  }
  void finish() {
    // A group of one or two bytes may be encoded only at the very end; more text after it would
    // not decode as one stream.
    if (!pending_.empty()) emit(base64url_encode(pending_));
    pending_.clear();
  }

 private:
  void emit(const std::string& text) {
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    EVP_DigestUpdate(sha_, text.data(), text.size());
  }
  std::ofstream& out_;
  EVP_MD_CTX* sha_;
  std::string pending_;
};

std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

void check(bool ok, const char* what) {
  if (!ok) throw BackupCryptoError(std::string("falló el cifrado (") + what + ")");
}

}  // namespace

ArchivoCifrado cifrar_archivo(const fs::path& path_in, std::string_view clave_b64) {
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  // The IV is random for each call: under a repeated key and IV, CBC gives equal ciphertext for
  // files that start alike.
  return cifrar_archivo_en(path_in, clave_b64, now, random_bytes(16));
}

ArchivoCifrado cifrar_archivo_en(const fs::path& path_in, std::string_view clave_b64,
                                 std::uint64_t unix_time, std::string_view iv) {
  const std::optional<std::string> key = base64url_decode(clave_b64);
  if (!key || key->size() != 32) {
    throw BackupCryptoError("la clave del backup no es válida (debe ser 32 bytes en Base64)");
  }
  if (iv.size() != 16) throw BackupCryptoError("el IV debe tener 16 bytes");
  // The first 16 key bytes sign and the last 16 encrypt, as Fernet lays them out. Both pointers
  // look into `key`, which must stay unchanged until the contexts are set up.
  const auto* signing_key = reinterpret_cast<const unsigned char*>(key->data());
  const auto* encryption_key = signing_key + 16;

  std::error_code ec;
  if (!fs::is_regular_file(path_in, ec)) {
    throw BackupCryptoError("no existe el archivo " + path_in.string());
  }
  std::ifstream in(path_in, std::ios::binary);
  if (!in.is_open()) {
    throw BackupCryptoError("no se pudo abrir " + path_in.string() + ": " + errno_text(errno));
  }

  fs::path out_path = path_in;
  out_path += ".enc";
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    throw BackupCryptoError("no se pudo crear " + out_path.string() + ": " + errno_text(errno));
  }
  // From here on the output exists, so a failure has to delete it; the key, IV and input checks
  // above throw before an earlier `.enc` is truncated.
  try {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> cipher(EVP_CIPHER_CTX_new());
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    check(cipher && mac, "contexto");
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> hmac(EVP_MAC_CTX_new(mac.get()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> sha(EVP_MD_CTX_new());
    check(hmac && sha, "contexto");
    char digest_name[] = "SHA256";
    // Length 0 makes OpenSSL measure the string itself.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    check(EVP_MAC_init(hmac.get(), signing_key, 16, params) == 1, "HMAC");
    check(EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) == 1, "SHA-256");
    check(EVP_EncryptInit_ex(cipher.get(), EVP_aes_128_cbc(), nullptr, encryption_key,
                             reinterpret_cast<const unsigned char*>(iv.data())) == 1,
          "AES");

    Base64Writer text(out, sha.get());
    // version | big-endian time | IV, then the ciphertext, then the HMAC of
    // everything before it.
    unsigned char header[25];
    header[0] = 0x80;
    // Most significant byte first: a time of 258 (0x0102) becomes six zero bytes, then 1 and 2.
    for (int i = 0; i < 8; ++i)
      header[1 + i] = static_cast<unsigned char>(unix_time >> (56 - 8 * i));
    std::memcpy(header + 9, iv.data(), 16);
    check(EVP_MAC_update(hmac.get(), header, sizeof header) == 1, "HMAC");
    text.add(header, sizeof header);

    std::vector<unsigned char> plain(64 * 1024);
    // One extra block of room, since the cipher may add bytes held over from the call before.
    std::vector<unsigned char> sealed(plain.size() + 16);
    int n = 0;
    // A short last read fails the stream, yet gcount() still reports its bytes; they are sealed
    // before the loop test ends the loop.
    while (in) {
      in.read(reinterpret_cast<char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
      const std::streamsize got = in.gcount();
      if (got <= 0) break;
      check(EVP_EncryptUpdate(cipher.get(), sealed.data(), &n, plain.data(),
                              static_cast<int>(got)) == 1,
            "AES");
      check(EVP_MAC_update(hmac.get(), sealed.data(), static_cast<std::size_t>(n)) == 1, "HMAC");
      text.add(sealed.data(), static_cast<std::size_t>(n));
    }
    if (in.bad()) throw BackupCryptoError("no se pudo leer " + path_in.string());
    // Writes the final padded block: an input of exactly 65536 bytes, or an empty one, still gets
    // 16 bytes here.
    check(EVP_EncryptFinal_ex(cipher.get(), sealed.data(), &n) == 1, "AES");
    check(EVP_MAC_update(hmac.get(), sealed.data(), static_cast<std::size_t>(n)) == 1, "HMAC");
    text.add(sealed.data(), static_cast<std::size_t>(n));
    unsigned char tag[32];
    std::size_t tag_len = 0;
    check(EVP_MAC_final(hmac.get(), tag, &tag_len, sizeof tag) == 1 && tag_len == 32, "HMAC");
    text.add(tag, tag_len);
    text.finish();
    OPENSSL_cleanse(plain.data(), plain.size());

    unsigned char digest[32];
    unsigned int digest_len = 0;
    check(EVP_DigestFinal_ex(sha.get(), digest, &digest_len) == 1, "SHA-256");
    out.close();
    // Single writes are not checked: a failed stream stays failed, and close() flushes what is
    // buffered, so this one test covers them.
    if (out.fail()) throw BackupCryptoError("no se pudo escribir " + out_path.string());
    return {out_path, hex(digest, digest_len)};
  } catch (...) {
    out.close();
    std::error_code ignored;
    fs::remove(out_path, ignored);
    throw;
  }
}

}  // namespace orvalis
