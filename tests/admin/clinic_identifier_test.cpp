/*
 * Checks how a clinic's display name becomes its identifier: a base reduced to a few ASCII
 * characters, then an underscore and six random hex digits.
 */
#include "admin/clinic_identifier.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace orvalis {
namespace {

TEST(ClinicIdentifierTest, NamePartKeepsLowerAsciiLettersDigitsAndUnderscores) {
  // Spaces at the ends are trimmed, but each inner space becomes its own underscore, so two give
  // "__". Accented letters are dropped, not replaced: "Clínica" gives "clnica".
  const struct {
    const char* nombre;
    const char* base;
  } cases[] = {
      {"Clínica San José", "clnica_san_jos"},
      {"  Centro  Médico 24  ", "centro__mdico_24"},
      {"ÁÉÍÓÚ ñ", "_"},
      {"¡¿?!", ""},
      {"Sala\tNorte\u00a0B", "salanorteb"},  // only U+0020 becomes "_"
      {"O'Brien & <Hijos>/2", "obrien__hijos2"},
      {"\u212a\u0130", "ki"},  // KELVIN SIGN, I WITH DOT ABOVE: lower case in ASCII
      {"ya_con_guion", "ya_con_guion"},
  };
  for (const auto& c : cases) EXPECT_EQ(clinica_id_base(c.nombre), c.base) << c.nombre;
}

TEST(ClinicIdentifierTest, SixFreshLowerHexDigitsFollow) {
  const std::regex forma("clnica_san_jos_[0-9a-f]{6}");
  std::set<std::string> vistos;
  for (int i = 0; i < 20; ++i) {
    const std::string id = generar_clinica_id("Clínica San José");
    EXPECT_TRUE(std::regex_match(id, forma)) << id;
    vistos.insert(id);
  }
  // Asks only for two different values among twenty, so a chance repeat among the 16^6 suffixes
  // cannot fail the test.
  EXPECT_GT(vistos.size(), 1u);
  EXPECT_TRUE(std::regex_match(generar_clinica_id("ÁÉÍ"), std::regex("_[0-9a-f]{6}")));
  // A name with nothing usable still gives a valid identifier, made of the separator and the
  // digits.
  EXPECT_TRUE(std::regex_match(generar_clinica_id("%%%"), std::regex("_[0-9a-f]{6}")));
}

}  // namespace
}  // namespace orvalis
