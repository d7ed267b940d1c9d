// The desktop clinic database a migration reads: which file of a desktop
// data directory it is, who it comes from, and a private snapshot of it
// brought to the full schema.
//
// The desktop's own file is never written: it is copied as it stood at one
// moment (SQLite's online backup, so a desktop program still running does
// not disturb the copy), and the schema upgrade of ClinicalDb runs on the
// copy. The copy lives in a folder of its own under the system's temporary
// folder, readable by its owner only, and is removed with the snapshot.
//
// Origin identity (origen()): the text under which the target remembers
// which of its rows came from this source. It must stay the same when the
// data directory is copied elsewhere or copied again later, and differ
// between two desktop installations and between the clinics of one. It is
// therefore derived from the installation's own session key (`.secret_key`,
// created once per installation and copied with the folder): a SHA-256
// digest of it, never the key itself, followed by the clinic. A directory
// without `.secret_key` (its key came from the environment) gets a random
// identity kept in `.origen_migracion` beside it instead.
//
// Not thread-safe; one snapshot per migration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvalis {

// A migration that cannot start or cannot go on, with a message for the
// administrator in Spanish. Nothing of the table being copied was written.
class MigrationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SourceSnapshot {
 public:
  // `data_dir`: the desktop installation's data directory. Without
  // `clinica_id` the main clinical database (historia_clinica.db), with it
  // the clinic's tenant file (data/tenant_<id>.db, the same name the
  // desktop routes the clinic to). Throws MigrationError when the file does
  // not exist or cannot be read as a database.
  SourceSnapshot(const std::filesystem::path& data_dir,
                 const std::optional<std::string>& clinica_id);
  ~SourceSnapshot();
  SourceSnapshot(const SourceSnapshot&) = delete;
  SourceSnapshot& operator=(const SourceSnapshot&) = delete;

  // The desktop's own file.
  const std::filesystem::path& archivo() const { return archivo_; }
  // The upgraded copy to read from (every table and column of the current
  // schema, the search columns filled).
  const std::filesystem::path& copia() const { return copia_; }
  // Where the desktop keeps its study files: <data_dir>/uploads/estudios.
  const std::filesystem::path& carpeta_estudios() const { return carpeta_estudios_; }
  // "<32 hex digits>/principal" or "<32 hex digits>/clinica:<sanitised id>".
  const std::string& origen() const { return origen_; }
  // "la base principal" or "la clínica <id>", for messages.
  const std::string& descripcion() const { return descripcion_; }

 private:
  std::filesystem::path archivo_;
  std::filesystem::path carpeta_temporal_;
  std::filesystem::path copia_;
  std::filesystem::path carpeta_estudios_;
  std::string origen_;
  std::string descripcion_;
};

// The installation part of an origin identity for `data_dir` (see above):
// 32 lower-case hex digits. Creates `.origen_migracion` when neither file
// holds a key. Throws MigrationError when that file cannot be written.
std::string identidad_instalacion(const std::filesystem::path& data_dir);

}  // namespace orvalis
