/*
 * Checks the search for a newer release: parsing version texts into numeric keys, comparing two
 * keys, and asking a fake central server for the published version. UpdateChecker answers with an
 * optional result. It holds a value whenever a usable version was read, even if nothing newer
 * exists, and is empty for every kind of failure, so callers must tell "up to date" from "could
 * not check".
 */
#include "admin/update_checker.h"

#include <gtest/gtest.h>

#include "support/fake_central.h"

namespace orvalis {
namespace {

using nlohmann::json;
using testing::FakeCentral;

constexpr char kRuta[] = "/api/version/latest";

TEST(ParseVersionTest, KeysFromDigitsOfEachPiece) {
  // The text is cut at the dots and the digits of each piece are joined, whatever stands between
  // them: "0-beta1" gives 01, hence 1. A piece without digits counts as 0, so the key never comes
  // out empty. A number too large for 64 bits stays at the maximum instead of wrapping round.
  const struct {
    const char* text;
    std::vector<std::uint64_t> key;
  } cases[] = {
      {"1.2.0", {1, 2, 0}},
      {"  v1.10.0\n", {1, 10, 0}},
      {"2.0.0-beta1", {2, 0, 1}},
      {"0.0.0-dev", {0, 0, 0}},
      {"1..x", {1, 0, 0}},
      {"", {0}},
      {"abc", {0}},
      {"99999999999999999999999.1", {UINT64_MAX, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(_parse_version(c.text), c.key) << c.text;
}

TEST(ParseVersionTest, NewerByKeyNotByText) {
  // Keys compare piece by piece, and when one is the start of the other the longer is greater: {1,
  // 2, 0} beats {1, 2}. "0.0.0-dev" has the same key as "0.0.0", so neither is newer than the
  // other.
  const struct {
    const char* publicada;
    const char* instalada;
    bool nueva;
  } cases[] = {
      {"v1.10.0", "1.2.0", true},  // 10 > 2, though the texts sort the other way
      {"1.2.0", "1.2", true},      // the longer key is the greater
      {"1.2", "1.2.0", false},        {"1.2.0", "1.2.0", false},    {"1.1.9", "1.2.0", false},
      {"2.0.0-beta1", "2.0.0", true}, {"0.0.1", "0.0.0-dev", true}, {"0.0.0", "0.0.0-dev", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_mas_nueva(c.publicada, c.instalada), c.nueva)
        << c.publicada << " vs " << c.instalada;
  }
}

class UpdateCheckerTest : public ::testing::Test {
 protected:
  UpdateChecker checker(const std::string& instalada = "1.2.0") {
    // The last argument is the repository path from which the fallback download link is built.
    return UpdateChecker(http_, fake_.base_url(), instalada, "dueno/producto");
  }
  FakeCentral fake_;
  HttpClient http_;
};

TEST_F(UpdateCheckerTest, ComparesThePublishedVersionWithTheInstalledOne) {
  // The blanks around " v1.10.0 " are removed but its "v" is kept for display. A download_url that
  // is missing, empty, not a string or not a web address is replaced by the releases page, and the
  // check still succeeds.
  const struct {
    json reply;
    bool hay;
    std::string nueva;
    std::string url;
  } cases[] = {
      {{{"success", true}, {"version", " v1.10.0 "}, {"download_url", "https://x.test/d"}},
       true,
       "v1.10.0",
       "https://x.test/d"},
      {{{"version", "1.2.0"}}, false, "1.2.0", "https://github.com/dueno/producto/releases/latest"},
      {{{"version", "1.0.0"}, {"download_url", ""}},
       false,
       "1.0.0",
       "https://github.com/dueno/producto/releases/latest"},
      // Only a web address is offered as the download link.
      {{{"version", "9.0"}, {"download_url", "javascript:alert(1)"}},
       true,
       "9.0",
       "https://github.com/dueno/producto/releases/latest"},
      {{{"version", "9.0"}, {"download_url", 5}},
       true,
       "9.0",
       "https://github.com/dueno/producto/releases/latest"},
  };
  for (const auto& c : cases) {
    fake_.reply_json("GET", kRuta, 200, c.reply);
    // A new checker for each row, so that no answer can come from an earlier one.
    const auto r = checker().verificar_actualizacion();
    // Fatal, because the result is dereferenced below.
    ASSERT_TRUE(r.has_value()) << c.reply.dump();
    EXPECT_EQ(r->hay_actualizacion, c.hay) << c.reply.dump();
    EXPECT_EQ(r->version_actual, "1.2.0");
    EXPECT_EQ(r->version_nueva, c.nueva);
    EXPECT_EQ(r->url, c.url);
  }
  const auto enviados = fake_.received();
  ASSERT_FALSE(enviados.empty());
  EXPECT_EQ(enviados[0].method, "GET");
  EXPECT_EQ(enviados[0].authorization, "");  // the operation is public
}

TEST_F(UpdateCheckerTest, NoCheckWhenTheReplyIsUnusable) {
  // The first row carries a perfectly good version, so it is the status 500 alone that rejects it.
  // A version made only of blanks is empty after trimming, and the number 10 is refused because
  // the version must be a string.
  const struct {
    int status;
    std::string body;
    std::string content_type;
  } cases[] = {
      {500, R"({"version":"9.9.9"})", "application/json"},
      {404, "<html>no</html>", "text/html"},
      {200, "no es JSON", "text/plain"},
      {200, R"(["9.9.9"])", "application/json"},
      {200, R"({"success":true})", "application/json"},
      {200, R"({"version":"   "})", "application/json"},
      {200, R"({"version":10})", "application/json"},
  };
  for (const auto& c : cases) {
    fake_.reply("GET", kRuta, c.status, c.body, c.content_type);
    EXPECT_FALSE(checker().verificar_actualizacion().has_value()) << c.status << " " << c.body;
  }
}

TEST_F(UpdateCheckerTest, NoServerMeansNoCheck) {
  // A refused connection gives the same empty result as a bad reply, and no exception reaches the
  // caller.
  UpdateChecker sin_servidor(http_, "http://127.0.0.1:1", "1.0.0", "dueno/producto");
  EXPECT_FALSE(sin_servidor.verificar_actualizacion().has_value());
}

TEST_F(UpdateCheckerTest, ASilentServerEndsWithTheTimeOut) {
  // The server answers only when released, which happens after the check:
  // without its own time-out the check would never return.
  fake_.hold("GET", kRuta);
  // Running out of time also counts as no check, with nothing thrown.
  EXPECT_FALSE(checker().verificar_actualizacion().has_value());
  fake_.release();
}

}  // namespace
}  // namespace orvalis
