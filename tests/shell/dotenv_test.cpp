/*
 * Checks how .env text becomes ordered name and value entries, and how those entries reach the
 * process environment. A table of short texts drives one parameterized test, while a missing file,
 * NUL bytes and variables already set have tests of their own. Parsing keeps duplicate names, so
 * the apply step settles which one counts.
 */
#include "shell/dotenv.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_support.h"

namespace orvalis {
namespace {

using Entries = std::vector<DotenvEntry>;

struct ParseCase {
  const char* text;
  Entries expected;
};

class ParseDotenvTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDotenvTest, ParsesAsPart11Says) {
  EXPECT_EQ(parse_dotenv(GetParam().text), GetParam().expected) << GetParam().text;
}

// CRLF, a lone CR and a lone LF each end a line. The byte order mark is a separate literal because
// its last hex escape would otherwise swallow the A that follows.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseDotenvTest,
    ::testing::Values(
        ParseCase{"A=1", {{"A", "1"}}}, ParseCase{"  A  =  1  \n", {{"A", "1"}}},
        ParseCase{"# comment\n\n   \nA=1", {{"A", "1"}}}, ParseCase{"   # indented comment", {}},
        ParseCase{"no equals sign", {}}, ParseCase{"=value without name", {}},
        ParseCase{"   = x", {}}, ParseCase{"A=", {{"A", ""}}}, ParseCase{"A=b=c", {{"A", "b=c"}}},
        ParseCase{"A=\"quoted\"", {{"A", "quoted"}}}, ParseCase{"A='quoted'", {{"A", "quoted"}}},
        // Double quotes go first, so a double-quoted text inside single quotes keeps them.
        ParseCase{"A='\"inner\"'", {{"A", "\"inner\""}}},
        ParseCase{"A=\"'inner'\"", {{"A", "inner"}}}, ParseCase{"A=\"\"\"x\"\"", {{"A", "x"}}},
        ParseCase{"A=a#b # not a comment", {{"A", "a#b # not a comment"}}},
        ParseCase{"export A=1", {{"export A", "1"}}}, ParseCase{"A=a\\nb", {{"A", "a\\nb"}}},
        ParseCase{"A=1\r\nB=2\rC=3\n", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
        ParseCase{"\xEF\xBB\xBF"
                  "A=1",
                  {{"A", "1"}}},
        ParseCase{"A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
        ParseCase{"CLAVE=contraseña ñ", {{"CLAVE", "contraseña ñ"}}}));

TEST(DotenvTest, MissingFileGivesNothing) {
  testing::TempDir dir;
  EXPECT_TRUE(read_dotenv_file(dir / ".env").empty());
}

TEST(DotenvTest, NulBytesDoNotCrash) {
  // The explicit length keeps the text from ending at the first NUL, and 16 includes the literal's
  // own terminator. The entries are A, a name of one NUL, and C.
  const std::string text("A=1\0B=2\n\0=x\nC=\0", 16);
  const auto entries = parse_dotenv(text);
  ASSERT_EQ(entries.size(), 3u);
  apply_dotenv(entries);  // skipped: NUL cannot be stored in the environment
}

TEST(DotenvTest, ApplyNeverOverridesTheEnvironment) {
  // This test binary is its own process: setting variables here is isolated.
  ::setenv("ORVALIS_DOTENV_TEST_SET", "real", 1);
  ::unsetenv("ORVALIS_DOTENV_TEST_NEW");
  // Entries are applied in order: the first sets the new name, and the second then finds it taken.
  apply_dotenv(
      parse_dotenv("ORVALIS_DOTENV_TEST_SET=file\nORVALIS_DOTENV_TEST_NEW=first\nORVALIS_DOTENV_"
                   "TEST_NEW=second"));
  EXPECT_STREQ(std::getenv("ORVALIS_DOTENV_TEST_SET"), "real");
  EXPECT_STREQ(std::getenv("ORVALIS_DOTENV_TEST_NEW"), "first");
}

}  // namespace
}  // namespace orvalis
