#include "web/http_util.h"

#include <gtest/gtest.h>

namespace orvalis {
namespace {

TEST(HttpUtilTest, DecodesFormEncoding) {
  EXPECT_EQ(url_decode("a+b%20c%C3%B1", true), "a b cñ");
  EXPECT_EQ(url_decode("a+b", false), "a+b");
  EXPECT_EQ(url_decode("100%", true), "100%");
  EXPECT_EQ(url_decode("%zz%4", true), "%zz%4");
}

TEST(HttpUtilTest, EncodesAllButUnreserved) {
  EXPECT_EQ(url_encode("a-b_c.d~e"), "a-b_c.d~e");
  EXPECT_EQ(url_encode("a b/ñ&="), "a%20b%2F%C3%B1%26%3D");
  EXPECT_EQ(url_encode("a/b", true), "a/b");
}

TEST(HttpUtilTest, ParsesUrlEncodedBodies) {
  const ParamList p = parse_urlencoded("a=1&b=&c&&d=x%3Dy&a=2");
  const ParamList expected = {{"a", "1"}, {"b", ""}, {"c", ""}, {"d", "x=y"}, {"a", "2"}};
  EXPECT_EQ(p, expected);
  EXPECT_EQ(parse_urlencoded(build_query(expected)), expected);
}

TEST(HttpUtilTest, ParsesCookieHeaders) {
  const ParamList c = parse_cookie_header(" session=abc-_=; remember_token=\"x\" ;bad; =v; e=");
  const ParamList expected = {{"session", "abc-_="}, {"remember_token", "x"}, {"e", ""}};
  EXPECT_EQ(c, expected);
}

TEST(HttpUtilTest, BuildsSetCookieWithFlags) {
  CookieOptions o;
  o.max_age = 28800;
  o.secure = true;
  EXPECT_EQ(build_set_cookie("session", "t", o),
            "session=t; Max-Age=28800; Path=/; Secure; HttpOnly; SameSite=Lax");
  CookieOptions gone;
  gone.expire_now = true;
  gone.http_only = false;
  gone.same_site.clear();
  EXPECT_EQ(build_set_cookie("remember_token", "", gone),
            "remember_token=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/");
}

TEST(HttpUtilTest, EscapesHtml) {
  EXPECT_EQ(html_escape("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
}  // namespace orvalis
