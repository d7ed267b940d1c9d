/*
 * Copies study files one at a time into the server's upload folder without ever overwriting one.
 * For each name the copier checks the name, reads the whole source file into memory and compares
 * it with whatever already bears that name at the destination. Only when the name is free does it
 * write a temporary file, flush it and rename it into place. Ordinary outcomes come back as a
 * state, while failures of the system calls are thrown as MigrationError. The destination folders
 * are made on the first file that really needs copying.
 */
#include "migration/study_file_copy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "migration/migration_source.h"
#include "shell/fernet.h"

namespace orvalis {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fallo(const std::string& que, const fs::path& ruta, int err) {
  throw MigrationError(que + " " + ruta.string() + ": " + std::strerror(err));
}

// write may take only part of the data, so the loop drops what was accepted and goes on with the
// rest; an interrupted call is retried. On false, errno still tells the cause.
bool escribir_todo(int fd, std::string_view datos) {
  while (!datos.empty()) {
    const ssize_t n = ::write(fd, datos.data(), datos.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    datos.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The content of a plain file, never through a symbolic link (O_NOFOLLOW:
// ELOOP). Nullopt with errno set on failure.
std::optional<std::string> leer_archivo_comun(const fs::path& ruta) {
  const int fd = ::open(ruta.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // A folder can be opened for reading without error, so it is caught here and reported with the
    // same errno as a link, which copiar turns into kNoEsArchivo.
    errno = ELOOP;
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, and the caller builds its message from it.
      const int err = errno;
      ::close(fd);
      errno = err;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Flushes the folder itself, so a rename in it survives a crash.
void sincronizar_carpeta(const fs::path& carpeta) {
  const int fd = ::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// A slash would let a listed name reach outside the folder, and a null byte would cut the path
// short in the system calls. "12_a.pdf" passes; "../a.pdf" does not.
bool es_nombre_simple(std::string_view nombre) {
  return !nombre.empty() && nombre != "." && nombre != ".." &&
         nombre.find('/') == std::string_view::npos && nombre.find('\0') == std::string_view::npos;
}

StudyFileCopier::StudyFileCopier(fs::path origen, fs::path uploads)
    : origen_(std::move(origen)), uploads_(std::move(uploads)), destino_(uploads_ / "estudios") {
  std::error_code ec;
  // The upload folder may still be missing as long as its parent exists. Whichever of the two is
  // found also supplies the owner for what is created later.
  const fs::path existente = fs::is_directory(uploads_, ec) ? uploads_ : uploads_.parent_path();
  struct stat st {};
  if (!fs::is_directory(existente, ec) || ::stat(existente.c_str(), &st) != 0) {
    throw MigrationError("No existe la carpeta de archivos subidos " + uploads_.string() +
                         " (ni la carpeta que la contiene)");
  }
  // Run as root, the copier would leave root-owned files that the server's user could not open, so
  // new folders and files are given to the owner of the existing folder.
  if (::geteuid() == 0) {
    uid_ = static_cast<long>(st.st_uid);
    gid_ = static_cast<long>(st.st_gid);
  }
}

void StudyFileCopier::preparar_destino() {
  if (preparado_) return;
  // The order matters, since mkdir makes one level only: the upload folder first, then `estudios`
  // in it. Folders already present keep their owner and mode.
  for (const fs::path& carpeta : {uploads_, destino_}) {
    std::error_code ec;
    if (fs::is_directory(carpeta, ec)) continue;
    if (::mkdir(carpeta.c_str(), 0700) != 0 && errno != EEXIST) {
      fallo("No se pudo crear la carpeta", carpeta, errno);
    }
    if (uid_ >= 0 &&
        ::chown(carpeta.c_str(), static_cast<uid_t>(uid_), static_cast<gid_t>(gid_)) != 0) {
      fallo("No se pudo dar la carpeta al usuario del servidor:", carpeta, errno);
    }
  }
  preparado_ = true;
}

EstadoEstudio StudyFileCopier::copiar(std::string_view nombre) {
  if (!es_nombre_simple(nombre)) return EstadoEstudio::kNombreInvalido;
  const fs::path desde = origen_ / std::string(nombre);
  const fs::path hacia = destino_ / std::string(nombre);
  std::error_code ec;
  // symlink_status looks at the link itself, so even a link to a regular file is reported as
  // kNoEsArchivo.
  const fs::file_status tipo = fs::symlink_status(desde, ec);
  if (!fs::exists(tipo)) return EstadoEstudio::kFaltaEnOrigen;
  if (!fs::is_regular_file(tipo)) return EstadoEstudio::kNoEsArchivo;
  const std::optional<std::string> contenido = leer_archivo_comun(desde);
  if (!contenido) {
    if (errno == ELOOP) return EstadoEstudio::kNoEsArchivo;  // became a link meanwhile
    fallo("No se pudo leer", desde, errno != 0 ? errno : EIO);
  }

  // Nullopt means the name is free. Identical bytes count as copied earlier; different bytes, a
  // link, a folder or an unreadable file are a conflict and are left as they are.
  const auto ya_hay = [&]() -> std::optional<EstadoEstudio> {
    std::error_code e;
    if (!fs::exists(fs::symlink_status(hacia, e))) return std::nullopt;
    const auto actual = fs::is_regular_file(fs::symlink_status(hacia, e))
                            ? leer_archivo_comun(hacia)
                            : std::optional<std::string>();
    return actual && *actual == *contenido ? EstadoEstudio::kYaEstaba : EstadoEstudio::kEnConflicto;
  };
  if (const auto estado = ya_hay()) return *estado;

  preparar_destino();
  // The temporary file sits in the destination folder so the rename stays within one directory.
  // Six random bytes become eight characters, as in ".a.pdf.Xy12_abC", and O_EXCL refuses a name
  // already in use.
  const fs::path temporal =
      destino_ / ("." + std::string(nombre) + "." + base64url_encode(random_bytes(6)));
  const int fd = ::open(temporal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fallo("No se pudo escribir", temporal, errno);
  // Does not return, because fallo throws. The error number arrives as an argument, so close and
  // unlink cannot alter it.
  const auto descartar = [&](const std::string& que, int err) {
    ::close(fd);
    ::unlink(temporal.c_str());
    fallo(que, hacia, err);
  };
  if (!escribir_todo(fd, *contenido)) descartar("No se pudo escribir", errno);
  if (uid_ >= 0 && ::fchown(fd, static_cast<uid_t>(uid_), static_cast<gid_t>(gid_)) != 0) {
    descartar("No se pudo dar el archivo al usuario del servidor:", errno);
  }
  // Flushed before the rename, so that after a crash the final name does not stand for a
  // half-written file.
  if (::fsync(fd) != 0) descartar("No se pudo escribir", errno);
  ::close(fd);
  // RENAME_NOREPLACE: a file that appeared meanwhile under the name is
  // never replaced.
  if (::renameat2(AT_FDCWD, temporal.c_str(), AT_FDCWD, hacia.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    ::unlink(temporal.c_str());
    // Another writer took the name after the first check, so its content is compared now: the same
    // bytes give kYaEstaba. If that file has vanished again, the result is kEnConflicto.
    if (err == EEXIST) return ya_hay().value_or(EstadoEstudio::kEnConflicto);
    fallo("No se pudo guardar", hacia, err);
  }
  sincronizar_carpeta(destino_);
  return EstadoEstudio::kCopiado;
}

}  // namespace orvalis
