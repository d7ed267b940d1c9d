// The restore drill's checks of a backup file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backups/backup_fixture.h"
#include "backups/sqlite_copy.h"

namespace orvalis {
namespace {

using ::testing::HasSubstr;

TEST(RestoreDrillTest, ADumpPassesOnlyWithItsClosingMarker) {
  testing::TempDir dir;
  const std::string complete = "SET x = 1;\n\n--\n-- PostgreSQL database dump complete\n--\n\n";
  struct Case {
    std::string text;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {complete, true},
           {complete + "\\unrestrict abcDEF123\n\n", true},
           {"SET x = 1;\nCOPY t FROM stdin;\n1\t", false},  // cut off half-way
           {"", false},
           {complete + "DROP TABLE t;\n", false},  // something after the end
       }) {
    testing::write_file(dir / "d.sql", c.text);
    EXPECT_EQ(check_sql_dump(dir / "d.sql").empty(), c.ok) << c.text;
  }
}

TEST(RestoreDrillTest, ACopyFailsWhenItsRowsDifferFromTheSnapshot) {
  testing::TempDir dir;
  testing::make_database(dir / "a.db", "x", 3);
  const RowCounts counts = copy_sqlite_consistent(dir / "a.db", dir / "copia.db");
  EXPECT_EQ(counts.at("historia_clinica"), 3);
  EXPECT_EQ(check_sqlite_backup(dir / "copia.db", &counts), "");

  RowCounts wrong = counts;
  wrong["historia_clinica"] = 4;
  EXPECT_THAT(check_sqlite_backup(dir / "copia.db", &wrong), HasSubstr("historia_clinica"));
  testing::write_file(dir / "roto.db", std::string(8192, 'x'));
  EXPECT_NE(check_sqlite_backup(dir / "roto.db", nullptr), "");
  // The drill leaves nothing beside the file it opened.
  EXPECT_FALSE(std::filesystem::exists(dir / "copia.db-wal"));
  EXPECT_FALSE(std::filesystem::exists(dir / "copia.db-shm"));
}

}  // namespace
}  // namespace orvalis
