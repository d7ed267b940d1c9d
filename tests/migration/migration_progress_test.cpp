// What the administrator sees while a migration runs: a bar redrawn in
// place on a terminal, a few plain lines in a log.
#include "migration/migration_progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvalis {
namespace {

std::string mostrar(bool terminal, std::int64_t total) {
  std::ostringstream out;
  MigrationProgress p(out, terminal);
  p.begin("turnos", total);
  for (std::int64_t i = 1; i <= total; ++i) p.advance(i);
  p.end();
  return out.str();
}

TEST(MigrationProgressTest, PlainLinesShowEachTenthOnceAndNoControlCharacters) {
  const std::string s = mostrar(false, 1000);
  EXPECT_EQ(s.find('\r'), std::string::npos);
  EXPECT_EQ(s.rfind("turnos: 0 de 1000\nturnos: 100 de 1000\n", 0), 0u) << s;
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 11);
  EXPECT_TRUE(s.ends_with("turnos: 1000 de 1000\n"));
  EXPECT_EQ(mostrar(false, 0), "turnos: 0 de 0\n");
}

TEST(MigrationProgressTest, TheTerminalBarIsRedrawnOnOneLineAndEndedOnce) {
  const std::string s = mostrar(true, 1000);
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 1);
  // Redrawn as the bar grows, not once per row.
  EXPECT_LE(std::count(s.begin(), s.end(), '\r'), 32);
  EXPECT_TRUE(s.ends_with("\rturnos" + std::string(13, ' ') + " [" + std::string(30, '#') +
                          "] 1000/1000\n"))
      << s;
}

}  // namespace
}  // namespace orvalis
