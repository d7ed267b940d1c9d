// Copies the study files a migrated clinic lists into the hosted server's
// upload folder, under the names the lists hold, so the copied lists keep
// naming them.
//
// A listed name reaches the file system only when it is one plain file
// name (see es_nombre_simple): the lists come from a database file that is
// outside input here, and so is the desktop's folder: a listed entry that
// is a symbolic link or anything but a plain file is not followed, so
// nothing outside the folder can be carried into the hosted one. A file is written under a hidden
// temporary name in the target folder, flushed and renamed, so a copy cut short never leaves a
// partial file under the real name. A name already present with the same content counts as copied
// before; with another content it is left alone and reported (stored names carry a random UUID, so
// this only happens when something else wrote there).
//
// When the program runs as root, the copied files and the `estudios`
// folder it creates take the owner of the upload folder (or of its parent
// when the upload folder is still to be made), so that the hosted server,
// which runs as its own user, can read them. Not thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvalis {

// True for a name that stays inside a folder: not empty, not "." or "..",
// no "/" and no NUL.
bool es_nombre_simple(std::string_view nombre);

enum class EstadoEstudio {
  kCopiado,         // written now
  kYaEstaba,        // the same content was already there
  kFaltaEnOrigen,   // listed, but the desktop's folder lacks it
  kNombreInvalido,  // not a plain name: nothing read or written
  kNoEsArchivo,     // a link or anything but a plain file: not followed
  kEnConflicto,     // another content is there under that name: left alone
};

class StudyFileCopier {
 public:
  // `origen`: the desktop's estudios folder. `uploads`: the hosted server's
  // upload folder (UPLOAD_FOLDER); files go to its `estudios`. Nothing is
  // created until the first file is copied. Throws MigrationError when
  // neither `uploads` nor its parent folder exists.
  StudyFileCopier(std::filesystem::path origen, std::filesystem::path uploads);

  const std::filesystem::path& destino() const { return destino_; }

  // Copies one listed file. Throws MigrationError when reading, writing or
  // renaming fails (the temporary file is removed first).
  EstadoEstudio copiar(std::string_view nombre);

 private:
  void preparar_destino();

  std::filesystem::path origen_;
  std::filesystem::path uploads_;
  std::filesystem::path destino_;
  bool preparado_ = false;
  // The owner the files take when running as root; -1: leave it.
  long uid_ = -1;
  long gid_ = -1;
};

}  // namespace orvalis
