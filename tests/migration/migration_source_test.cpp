// Which desktop file a migration reads and how its origin is named: the
// same installation under any folder, another installation or clinic
// apart, and the desktop's own file left as it was.
#include "migration/migration_source.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "shell/text_util.h"
#include "support/temp_dir.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(MigrationSourceTest, TheOriginFollowsTheInstallationKeyNotTheFolder) {
  TempDir a, copia, otra;
  // The first key ends in a line break and the copy's does not, yet both must give the same id: a
  // trailing newline is not part of the key.
  ASSERT_TRUE(write_private_file(a / ".secret_key", "clave-1\n"));
  ASSERT_TRUE(write_private_file(copia / ".secret_key", "clave-1"));
  ASSERT_TRUE(write_private_file(otra / ".secret_key", "clave-2"));
  const std::string id = identidad_instalacion(a.path());
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(identidad_instalacion(copia.path()), id);
  EXPECT_NE(identidad_instalacion(otra.path()), id);
  // The id must not show the key's text; "clave" is the word that the sample keys share.
  EXPECT_EQ(id.find("clave"), std::string::npos);
}

TEST(MigrationSourceTest, WithoutAKeyFileAnIdentityIsKeptBesideTheData) {
  TempDir d;
  const std::string id = identidad_instalacion(d.path());
  EXPECT_TRUE(fs::exists(d / ".origen_migracion"));
  // The second call must find the identity stored by the first. A fresh one each time would make
  // one desktop look like a new origin on every run.
  EXPECT_EQ(identidad_instalacion(d.path()), id);
  TempDir otra;
  EXPECT_NE(identidad_instalacion(otra.path()), id);
}

TEST(MigrationSourceTest, AMissingOrUnreadableDatabaseIsRefusedWithItsPath) {
  TempDir d;
  ASSERT_TRUE(write_private_file(d / ".secret_key", "k"));
  // Turns the outcome into text, so that a source accepted by mistake fails the searches below.
  const auto mensaje = [&](const std::optional<std::string>& clinica) {
    try {
      SourceSnapshot s(d.path(), clinica);
    } catch (const MigrationError& e) {
      return std::string(e.what());
    }
    return std::string("<aceptado>");
  };
  EXPECT_NE(mensaje(std::nullopt).find("historia_clinica.db"), std::string::npos);
  // The clinic "../x" is reduced to "x" in the file name, so it cannot lead out of the data
  // folder.
  EXPECT_NE(mensaje("../x").find("data/tenant_x.db"), std::string::npos);
  // The file now exists, so the refusal must come from its content.
  ASSERT_TRUE(write_private_file(d / "historia_clinica.db", "no es una base de datos"));
  EXPECT_NE(mensaje(std::nullopt).find("como base de datos"), std::string::npos);
}

}  // namespace
}  // namespace orvalis
