#include "data/tenant_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvalis {
namespace {

TEST(TenantFilesTest, KeepsLettersDigitsUnderscoreAndDashOfAnyScript) {
  TenantFiles files("/data");
  struct Case {
    std::string id;
    std::string kept;
  } cases[] = {
      {"../x", "x"},
      {"a b", "ab"},
      {"!!!", ""},
      {"", ""},
      {"/etc/passwd", "etcpasswd"},
      {"..", ""},
      {"a.b.c", "abc"},
      {"x\\y", "xy"},
      {std::string("a\0b", 3), "ab"},
      {"clínica-1_Ñ", "clínica-1_Ñ"},
      {"日本語2", "日本語2"},
      {"Ωμέγα", "Ωμέγα"},
      {"٣٤", "٣٤"},  // Arabic-Indic digits
      {"a\xff\xfe"
       "b",
       "ab"},                  // invalid UTF-8 bytes
      {"\xc0\xaf", ""},        // overlong "/"
      {"\xed\xa0\x80z", "z"},  // encoded surrogate
      {"caf\xc3", "caf"},      // truncated sequence
      {"😀ok", "ok"},           // a symbol, not a letter
      {"tab\there\nnl", "tabherenl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files.sanitize(c.id), c.kept) << "id: " << c.id;
  }
}

TEST(TenantFilesTest, EveryIdentifierStaysInsideTheDataFolder) {
  TenantFiles files("/srv/orvalis");
  const std::filesystem::path folder = "/srv/orvalis/data";
  EXPECT_EQ(files.folder(), folder);
  for (const std::string& id :
       std::vector<std::string>{"../x", "../../etc/passwd", "/", "", std::string("\0", 1), ".",
                                "..", "a/../../b", "~root", "C:\\x", "x.db/.."}) {
    const std::filesystem::path p = files.path_for(id);
    EXPECT_EQ(p.parent_path(), folder) << id;
    EXPECT_EQ(p.lexically_normal(), p) << id;
    const std::string name = p.filename().string();
    EXPECT_EQ(name.rfind("tenant_", 0), 0u) << id;
    EXPECT_EQ(name.substr(name.size() - 3), ".db") << id;
  }
  EXPECT_EQ(files.path_for("../x"), folder / "tenant_x.db");
  EXPECT_EQ(files.path_for("a b"), folder / "tenant_ab.db");
  EXPECT_EQ(files.path_for("%%%"), folder / "tenant_.db");
}

}  // namespace
}  // namespace orvalis
