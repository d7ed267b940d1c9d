#include "backups/cloud_backup_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "shell/fernet.h"

namespace orvalis {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::string generar_salt() { return base64url_encode(random_bytes(16)); }

std::string derivar_clave(std::string_view password, std::string_view salt_b64) {
  for (unsigned char c : salt_b64) {
    if (c >= 0x80) throw BackupCryptoError("la sal contiene caracteres fuera de ASCII");
  }
  const std::optional<std::string> salt = base64url_decode(salt_b64);
  if (!salt) throw BackupCryptoError("la sal no es Base64 URL-safe válido");
  unsigned char key[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt->data()),
                        static_cast<int>(salt->size()), PBKDF2_ITERATIONS, EVP_sha256(), sizeof key,
                        key) != 1) {
    throw BackupCryptoError("falló la derivación de la clave (PBKDF2)");
  }
  std::string out =
      base64url_encode(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
  OPENSSL_cleanse(key, sizeof key);
  return out;
}

ArchivoCifrado cifrar_archivo(const fs::path& path_in, std::string_view clave_b64) {
  std::optional<Fernet> fernet;
  try {
    fernet.emplace(clave_b64);
  } catch (const FernetKeyError&) {
    throw BackupCryptoError("la clave del backup no es válida (debe ser 32 bytes en Base64)");
  }

  std::string plain;
  {
    std::error_code ec;
    if (!fs::is_regular_file(path_in, ec)) {
      throw BackupCryptoError("no existe el archivo " + path_in.string());
    }
    std::ifstream in(path_in, std::ios::binary);
    if (!in.is_open()) {
      throw BackupCryptoError("no se pudo abrir " + path_in.string() + ": " + errno_text(errno));
    }
    const auto size = fs::file_size(path_in, ec);
    if (ec) throw BackupCryptoError("no se pudo leer " + path_in.string() + ": " + ec.message());
    plain.resize(static_cast<std::size_t>(size));
    in.read(plain.data(), static_cast<std::streamsize>(plain.size()));
    // A file that shrank meanwhile reads short: that is a read failure too.
    if (in.bad() || static_cast<std::uintmax_t>(in.gcount()) != size) {
      throw BackupCryptoError("no se pudo leer " + path_in.string());
    }
  }

  const std::string token = fernet->encrypt(plain);
  OPENSSL_cleanse(plain.data(), plain.size());

  fs::path out_path = path_in;
  out_path += ".enc";
  {
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
      throw BackupCryptoError("no se pudo crear " + out_path.string() + ": " + errno_text(errno));
    }
    out.write(token.data(), static_cast<std::streamsize>(token.size()));
    out.close();
    if (out.fail()) {
      std::error_code ignored;
      fs::remove(out_path, ignored);
      throw BackupCryptoError("no se pudo escribir " + out_path.string());
    }
  }
  return {out_path, sha256_hex(token)};
}

}  // namespace orvalis
