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
