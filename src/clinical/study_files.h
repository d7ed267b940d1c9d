// Study files attached to consultations: the names they are stored under,
// the one folder that holds them, and the consultation's list of them (the
// column `estudios_path`: stored names joined by "," in upload order).
//
// Every change to a consultation's list is a read-modify-write done in one
// transaction that first takes the consultation's row for itself (SQLite:
// the database's write lock; PostgreSQL: the row lock), so simultaneous
// uploads and removals on one consultation, from any thread or process,
// each see the list the previous one wrote and no entry is lost.
//
// A file is written before it is listed and is removed again when listing
// it fails, so a failed upload leaves nothing behind. A removal writes the
// new list and deletes the file in the same transaction: when deleting the
// file fails the list keeps its entry. Deleting a consultation elsewhere
// leaves its files in the folder.
//
// A listed name reaches the file system only after it has been found in
// the consultation's own list and checked to be one plain name inside the
// folder; nothing else a client sends is ever part of a path.
//
// StudyFiles holds no state of its own beyond its folder and is safe to use
// from any number of threads at once. `db` must outlive it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/clinical_db.h"
#include "data/db_target.h"

namespace orvalis {

// The uploaded name reduced to a safe file name: accents removed (other
// letters outside ASCII dropped), "/" and "\" and runs of white space turned
// into one "_", every character other than ASCII letters, digits, "_", "."
// and "-" dropped, leading and trailing "." and "_" stripped. May be empty.
std::string nombre_seguro(std::string_view nombre);

// True when the uploaded name, lower-cased, ends in one of the accepted
// extensions: .bmp .gif .jpg .png .jpeg .tiff .pdf. The content is never
// looked at.
bool extension_permitida(std::string_view nombre);

// The media type a stored name's extension gives (any letter case);
// "application/octet-stream" for any other name.
std::string tipo_de_contenido(std::string_view nombre_guardado);

// True for names shown as a picture (.bmp .gif .jpg .jpeg .png .tiff).
bool es_imagen(std::string_view nombre_guardado);

// The list text split at ",", empty entries left out.
std::vector<std::string> lista_estudios(std::string_view estudios_path);

class StudyFiles {
 public:
  // `carpeta`: the storage folder (the upload folder's `estudios`). Nothing
  // is created until the first file is stored.
  StudyFiles(const ClinicalDb& db, std::filesystem::path carpeta);
  StudyFiles(const StudyFiles&) = delete;
  StudyFiles& operator=(const StudyFiles&) = delete;

  const std::filesystem::path& carpeta() const { return carpeta_; }

  // A fresh stored name for an upload: the consultation id, "_", 32
  // lower-case hex digits of a random version-4 UUID, and the extension of
  // nombre_seguro(nombre_subido) (from its last ".", letter case kept;
  // empty when the safe name has no ".").
  static std::string nombre_guardado(std::int64_t consulta_id, std::string_view nombre_subido);

  // Stores `contenido` under a fresh stored name (the folder is created
  // when missing; the file is owner-only) and appends the name to the
  // consultation's list. Returns the stored name, or nullopt when the
  // consultation no longer exists (nothing is kept then). Throws
  // std::filesystem::filesystem_error or DbError when writing the file or
  // the list fails; the written file is removed again first.
  std::optional<std::string> guardar(const DbTarget& target, std::int64_t consulta_id,
                                     std::string_view nombre_subido,
                                     std::string_view contenido) const;

  // Rewrites the consultation's list without `nombre` (and without empty
  // entries), and deletes the file when the list named it and it is in the
  // folder. A name the list does not hold deletes nothing. Returns false
  // when the consultation no longer exists. Throws DbError or
  // std::filesystem::filesystem_error; the list is then unchanged.
  bool eliminar(const DbTarget& target, std::int64_t consulta_id, std::string_view nombre) const;

  // Where `nombre` would be stored: carpeta()/nombre when it is one plain
  // file name (not empty, not "." or "..", no "/" or NUL); nullopt otherwise.
  std::optional<std::filesystem::path> ruta(std::string_view nombre) const;

  // True when `nombre` is an entry of `estudios_path`.
  static bool en_lista(std::string_view estudios_path, std::string_view nombre);

 private:
  const ClinicalDb& db_;
  std::filesystem::path carpeta_;
};

}  // namespace orvalis
