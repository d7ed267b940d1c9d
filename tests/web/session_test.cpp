#include "web/session.h"

#include <gtest/gtest.h>

#include <chrono>

#include "shell/fernet.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kNow = 1'800'000'000;

Session signed_in_session() {
  Session s;
  s.set("role", "medico");
  s.set("db_url", "postgresql://clinica:s3creta-clave@db.example/clinica");
  s.set("central_token", "token-central-123");
  return s;
}

TEST(SessionCodecTest, RoundTripsTheSession) {
  const SessionCodec codec("clave", 8h);
  Session s = signed_in_session();
  s.set("is_admin", false);
  s.set("medico_asignado", nullptr);
  const Session back = codec.decode(codec.encode(s));
  EXPECT_EQ(back.data(), s.data());
  EXPECT_FALSE(back.modified());
}

TEST(SessionCodecTest, CookieRevealsNothingOfItsContent) {
  const SessionCodec codec("clave", 8h);
  const std::string cookie = codec.encode(signed_in_session());
  const std::string decoded = base64url_decode(cookie).value_or("");
  ASSERT_FALSE(decoded.empty());
  for (const char* secret : {"s3creta-clave", "token-central-123", "medico", "role", "db_url"}) {
    EXPECT_EQ(cookie.find(secret), std::string::npos) << secret;
    EXPECT_EQ(decoded.find(secret), std::string::npos) << secret;
  }
}

TEST(SessionCodecTest, BadCookiesAreEmptySessions) {
  const SessionCodec codec("clave", 8h);
  const std::string good = codec.encode(signed_in_session());
  std::string flipped = good;
  flipped[good.size() / 2] = flipped[good.size() / 2] == 'A' ? 'B' : 'A';
  const SessionCodec other_key("otra clave", 8h);
  for (const std::string& cookie : {std::string{}, std::string("basura"), flipped,
                                    other_key.encode(signed_in_session()), good.substr(0, 40)}) {
    EXPECT_TRUE(codec.decode(cookie).empty()) << cookie;
  }
}

TEST(SessionCodecTest, ExpiresEightHoursAfterLastWritten) {
  const SessionCodec codec("clave", 8h);
  const std::string cookie = codec.encode(signed_in_session());
  const std::uint64_t written = unix_now();
  EXPECT_FALSE(codec.decode(cookie, written + 8 * 3600 - 5).empty());
  EXPECT_TRUE(codec.decode(cookie, written + 8 * 3600 + 5).empty());
}

TEST(SessionCodecTest, RepeatedCookieIsCheckedAgainstTheLifetimeEveryTime) {
  const SessionCodec codec("clave", 8h);
  const std::string cookie = codec.encode(signed_in_session());
  const std::uint64_t written = unix_now();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(codec.decode(cookie, written).empty());
  EXPECT_TRUE(codec.decode(cookie, written + 8 * 3600 + 1).empty());
  EXPECT_TRUE(codec.decode(cookie, written - 61).empty());  // from the future
  EXPECT_FALSE(codec.decode(cookie, written + 60).empty());
  std::string tampered = cookie;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  EXPECT_TRUE(codec.decode(tampered, written).empty());
}

TEST(SessionCodecTest, KeysDependOnSecretAndPurpose) {
  EXPECT_EQ(derive_fernet_key("a", "session cookie"), derive_fernet_key("a", "session cookie"));
  EXPECT_NE(derive_fernet_key("a", "session cookie"), derive_fernet_key("b", "session cookie"));
  EXPECT_NE(derive_fernet_key("a", "session cookie"), derive_fernet_key("a", "remember cookie"));
  EXPECT_NO_THROW(Fernet(derive_fernet_key("", "x")));
}

TEST(SessionTest, FlashesAreShownOnceInOrder) {
  Session s;
  EXPECT_FALSE(s.modified());
  s.flash("Primero");
  s.flash("Segundo", "danger");
  EXPECT_TRUE(s.modified());
  EXPECT_EQ(s.peek_flashes().size(), 2u);
  const auto shown = s.take_flashes();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].category, "message");
  EXPECT_EQ(shown[0].message, "Primero");
  EXPECT_EQ(shown[1].category, "danger");
  EXPECT_TRUE(s.take_flashes().empty());
  EXPECT_TRUE(s.empty());
}

TEST(SessionTest, UnshownFlashesStayFewWhateverIsRetried) {
  const SessionCodec codec("clave", 8h);
  Session s;
  const std::string why(300, 'x');  // a long error text, as a database gives
  for (int i = 0; i < 50; ++i) s.flash("Error: " + why, "danger");
  EXPECT_EQ(s.peek_flashes().size(), 1u);
  for (int i = 0; i < 50; ++i) s.flash(std::to_string(i) + " " + why, "danger");
  const auto kept = s.peek_flashes();
  ASSERT_EQ(kept.size(), Session::kMaxQueuedFlashes);
  EXPECT_EQ(kept.front().message, "45 " + why);  // the newest, oldest first
  EXPECT_EQ(kept.back().message, "49 " + why);
  // What every browser keeps of a cookie.
  EXPECT_LT(codec.encode(s).size(), 4096u);
  // The same message again after others is queued again.
  s.flash("45 " + why, "danger");
  EXPECT_EQ(s.peek_flashes().back().message, "45 " + why);
}

TEST(SessionTest, FlashesSurviveTheCookie) {
  const SessionCodec codec("clave", 8h);
  Session s;
  s.flash("Sesión cerrada correctamente", "info");
  Session back = codec.decode(codec.encode(s));
  const auto shown = back.take_flashes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].message, "Sesión cerrada correctamente");
}

TEST(SessionTest, InvalidUtf8DoesNotBreakEncoding) {
  const SessionCodec codec("clave", 8h);
  Session s;
  s.flash(std::string("mal \xC3("), "warning");
  EXPECT_FALSE(codec.decode(codec.encode(s)).empty());
}

TEST(SessionTest, ReadsTypedValues) {
  Session s(nlohmann::json{{"a", "x"}, {"b", true}, {"c", nullptr}, {"d", 3}});
  EXPECT_EQ(s.get_string("a"), "x");
  EXPECT_EQ(s.get_string("c"), std::nullopt);
  EXPECT_EQ(s.get_string("d"), std::nullopt);
  EXPECT_TRUE(s.contains("c"));
  EXPECT_TRUE(s.get_bool("b"));
  EXPECT_TRUE(s.get_bool("zz", true));
  s.erase("nada");
  EXPECT_FALSE(s.modified());
  EXPECT_TRUE(Session(nlohmann::json::array()).empty());
}

TEST(SessionTest, FlashesNeverPileUp) {
  Session s;
  // The same refusal three times before any page showed it: shown once,
  // in the place of its last queueing.
  s.flash("Sin permiso", "danger");
  s.flash("Guardado", "success");
  s.flash("Sin permiso", "danger");
  s.flash("Sin permiso", "danger");
  auto shown = s.take_flashes();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].message, "Guardado");
  EXPECT_EQ(shown[1].message, "Sin permiso");

  // Same text under another category is another message.
  s.flash("Aviso", "info");
  s.flash("Aviso", "warning");
  EXPECT_EQ(s.take_flashes().size(), 2u);

  // A long undrawn queue keeps its newest messages only.
  for (int i = 0; i < 10; ++i) s.flash("Mensaje " + std::to_string(i));
  shown = s.take_flashes();
  ASSERT_EQ(shown.size(), Session::kMaxQueuedFlashes);
  EXPECT_EQ(shown.back().message, "Mensaje 9");
  EXPECT_EQ(shown.front().message, "Mensaje " + std::to_string(10 - Session::kMaxQueuedFlashes));
}

}  // namespace
}  // namespace orvalis
