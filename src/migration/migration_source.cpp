/*
 * Picks the desktop database to migrate, derives the identity its rows will be noted under, and
 * leaves an upgraded copy ready for reading. The constructor does all of it in order: it checks
 * the folder, chooses the file, computes the identity, then makes a temporary folder, copies into
 * it and upgrades the copy. The accessors afterwards only hand out the stored results. The
 * temporary folder lives as long as the object, so a reader of the copy must finish before the
 * snapshot is destroyed.
 */
#include "migration/migration_source.h"

#include <stdlib.h>

#include <system_error>
#include <vector>

#include "backups/sqlite_copy.h"
#include "data/clinical_db.h"
#include "data/db_backend.h"
#include "data/tenant_file.h"
#include "shell/fernet.h"
#include "shell/text_util.h"

namespace orvalis {
namespace fs = std::filesystem;

namespace {

constexpr char kArchivoIdentidad[] = ".origen_migracion";

// A fresh folder of our own under the temporary folder (mode 0700).
fs::path carpeta_temporal() {
  std::string plantilla = (fs::temp_directory_path() / "orvalis-migrate.XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ending in a null
  // byte.
  std::vector<char> buf(plantilla.begin(), plantilla.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    throw MigrationError("No se pudo crear una carpeta temporal en " +
                         fs::temp_directory_path().string());
  }
  return fs::path(buf.data());
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    // High half first, two digits a byte: 0x0a gives "0a", so 16 bytes give 32 digits.
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

}  // namespace

std::string identidad_instalacion(const fs::path& data_dir) {
  // A digest under a label of its own: the same key used for sessions gives
  // nothing a session could use, and the key cannot be read back from it.
  if (const auto clave = read_whole_file(data_dir / ".secret_key")) {
    // Stripped before hashing, so a trailing newline in the file does not change the identity. A
    // key that is blank after stripping counts as none and falls through to the second file.
    const std::string k = strip(*clave);
    if (!k.empty()) return sha256_hex("orvalis-migrate/origen\n" + k).substr(0, 32);
  }
  // Consulted second: swapping the two lookups would change the identity of a directory that holds
  // both files, and rows already noted under the old one would be copied again.
  const fs::path archivo = data_dir / kArchivoIdentidad;
  if (const auto guardada = read_whole_file(archivo)) {
    const std::string id = strip(*guardada);
    if (!id.empty()) return sha256_hex("orvalis-migrate/origen\n" + id).substr(0, 32);
  }
  const std::string nueva = hex(random_bytes(16));
  if (!write_private_file(archivo, nueva)) {
    throw MigrationError("La carpeta " + data_dir.string() +
                         " no tiene .secret_key y no se pudo escribir " + archivo.string() +
                         " para reconocerla en la próxima migración");
  }
  // Hashed exactly as a stored value is above, so this first run and later ones that read the file
  // back agree.
  return sha256_hex("orvalis-migrate/origen\n" + nueva).substr(0, 32);
}

SourceSnapshot::SourceSnapshot(const fs::path& data_dir,
                               const std::optional<std::string>& clinica_id) {
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) {
    throw MigrationError("No existe la carpeta de datos " + data_dir.string());
  }
  std::string clinica;
  // An empty id means the main database, the same as no id; the identity below repeats this test
  // and must agree with it.
  if (clinica_id && !clinica_id->empty()) {
    const TenantFiles tenants(data_dir);
    archivo_ = tenants.path_for(*clinica_id);
    clinica = tenants.sanitize(*clinica_id);
    descripcion_ = "la clínica " + *clinica_id;
  } else {
    archivo_ = data_dir / "historia_clinica.db";
    descripcion_ = "la base principal";
  }
  if (!fs::is_regular_file(archivo_, ec)) {
    throw MigrationError("No existe la base de datos de " + descripcion_ + ": " +
                         archivo_.string());
  }
  carpeta_estudios_ = data_dir / "uploads" / "estudios";
  origen_ = identidad_instalacion(data_dir) + "/" +
            (clinica_id && !clinica_id->empty() ? "clinica:" + clinica : "principal");

  carpeta_temporal_ = carpeta_temporal();
  copia_ = carpeta_temporal_ / "origen.db";
  try {
    copy_sqlite_consistent(archivo_, copia_);
    // A file written by an older version gains the current tables and
    // columns here, on the copy, exactly as the desktop would upgrade it.
    get_sqlite_connection(copia_, [](CompatConnection& conn) {
      ClinicalDb::ensure_tables(conn);
      ClinicalDb::apply_migrations(conn);
    });
  } catch (const std::exception& e) {
    // The destructor does not run when a constructor throws, so the folder has to be removed here.
    fs::remove_all(carpeta_temporal_, ec);
    throw MigrationError("No se pudo leer " + archivo_.string() +
                         " como base de datos: " + e.what());
  }
}

SourceSnapshot::~SourceSnapshot() {
  std::error_code ignored;
  fs::remove_all(carpeta_temporal_, ignored);
}

}  // namespace orvalis
