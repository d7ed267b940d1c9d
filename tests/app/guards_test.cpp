// The signed-in user, the guards and the session cookie, over real HTTP.
#include <gtest/gtest.h>

#include "accounts/role_guards.h"
#include "shell/fernet.h"
#include "support/test_server.h"
#include "test_routes.h"
#include "web/session.h"

namespace orvalis::testing {
namespace {

// Each test gets a fresh server and a client that keeps cookies between requests, so the order of
// requests within a test matters and nothing carries over to the next test.
class GuardsTest : public ::testing::Test {
 protected:
  GuardsTest() : server_([](App& app) { add_test_routes(app); }), client_(server_.client()) {}

  // Signs in through the test route, not the real form. `role` and `extra` are pasted into the
  // query as they are, so they must be URL-encoded and `extra` must begin with "&". The ASSERT
  // only leaves this helper: after a failed sign-in the calling test goes on, already marked as
  // failed.
  void sign_in(const std::string& role, const std::string& extra = "") {
    const HttpResponse res =
        client_.get("/prueba/entrar?username=ana%40example.com&role=" + role + extra);
    ASSERT_EQ(res.status, 200);
  }

  // Must stay declared before client_, which the constructor makes from it.
  TestServer server_;
  HttpClient client_;
};

TEST_F(GuardsTest, AnonymousVisitorIsSentToSignInWithNextAndLoginMessage) {
  const HttpResponse res = client_.get("/prueba/requerido?x=1");
  EXPECT_EQ(res.status, 302);
  // The whole target, query included, is percent-encoded into one value; a bare "?x=1" would blur
  // where `next` ends.
  EXPECT_EQ(res.location(), "/iniciosesion?next=%2Fprueba%2Frequerido%3Fx%3D1");
  const HttpResponse page = client_.follow(res);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("alert-info"), std::string::npos);
  EXPECT_NE(page.body.find("Por favor inicie sesión para acceder"), std::string::npos);
  // Shown once.
  EXPECT_EQ(client_.get("/prueba/pagina").body.find("Por favor inicie sesión"), std::string::npos);
}

TEST_F(GuardsTest, RoleGuardsRefuseAnonymousWithTheirOwnMessageAndNoNext) {
  for (const char* path : {"/prueba/admin", "/prueba/historias"}) {
    SCOPED_TRACE(path);
    const HttpResponse res = client_.get(path);
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.location(), "/iniciosesion");
    const HttpResponse page = client_.follow(res);
    EXPECT_NE(page.body.find("alert-warning"), std::string::npos);
    EXPECT_NE(page.body.find("Debe iniciar sesión para acceder"), std::string::npos);
  }
  // Sign-in required in front of role_required: the login message, not the guard's.
  const HttpResponse res = client_.get("/prueba/medico");
  EXPECT_EQ(res.location(), "/iniciosesion?next=%2Fprueba%2Fmedico");
  EXPECT_NE(client_.follow(res).body.find("Por favor inicie sesión"), std::string::npos);
}

TEST_F(GuardsTest, GuardsLetInOrRefuseEachRoleWithTheirMessage) {
  struct Case {
    const char* role;
    const char* path;
    int status;
    const char* message;  // flashed with 403, shown on the next page
  };
  // The "Admin" and "Medico" rows fix that roles are compared with case: a near match is refused
  // like any other role.
  const Case cases[] = {
      {"medico", "/prueba/medico", 200, nullptr},
      {"admin", "/prueba/medico", 403, "No tiene permisos para acceder a esta sección"},
      {"secretaria", "/prueba/medico", 403, "No tiene permisos para acceder a esta sección"},
      {"admin", "/prueba/admin", 200, nullptr},
      {"medico", "/prueba/admin", 403, "Esta sección es solo para administradores"},
      {"Admin", "/prueba/admin", 403, "Esta sección es solo para administradores"},
      {"admin", "/prueba/historias", 200, nullptr},
      {"medico", "/prueba/historias", 200, nullptr},
      {"secretaria", "/prueba/historias", 403, "No tiene permisos para ver historias clínicas"},
      {"Medico", "/prueba/historias", 403, "No tiene permisos para ver historias clínicas"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " " + c.path);
    // Drops the previous case's session, so neither its role nor a message still queued in it can
    // decide this one.
    client_.clear_cookies();
    sign_in(c.role);
    const HttpResponse res = client_.get(c.path);
    EXPECT_EQ(res.status, c.status);
    if (!c.message) {
      EXPECT_EQ(res.body, "ok");
      continue;
    }
    EXPECT_NE(res.body.find("Acceso denegado"), std::string::npos);
    EXPECT_EQ(res.body.find(c.message), std::string::npos);  // kept for the next page
    // The refusal stored its message in the session cookie, so this second request is what brings
    // it out.
    const HttpResponse next = client_.get("/prueba/pagina");
    EXPECT_NE(next.body.find(c.message), std::string::npos);
    EXPECT_NE(next.body.find("alert-danger"), std::string::npos);
  }
}

TEST_F(GuardsTest, UserIsRebuiltFromSessionKeys) {
  // display_name is sent empty, which must fall back to the username; is_admin is not sent at all
  // and comes out false for this role.
  sign_in("secretaria", "&display_name=&active_clinica_id=9");
  const auto user = nlohmann::json::parse(client_.get("/prueba/usuario").body);
  EXPECT_EQ(user["username"], "ana@example.com");
  EXPECT_EQ(user["role"], "secretaria");
  EXPECT_EQ(user["display_name"], "ana@example.com");
  EXPECT_EQ(user["clinica_id"], "9");
  EXPECT_EQ(user["is_admin"], false);
}

// A cookie lives for the lifetime after it was last written, so only an
// answer that changed the session may rewrite it.
TEST_F(GuardsTest, OnlyAnswersThatChangeTheSessionRewriteItsCookie) {
  sign_in("medico");
  const auto rewrites = [](const HttpResponse& res) {
    for (const auto& h : res.headers_named("Set-Cookie")) {
      // The "=" keeps the match to the session cookie itself; remember_token may come in the same
      // answer and does not count.
      if (h.starts_with("session=")) return true;
    }
    return false;
  };
  // The steps depend on their order. The refusal at /prueba/admin queues a message, so the next
  // /prueba/pagina rewrites the cookie to remove it, and the same page once more has nothing left
  // to change.
  const struct {
    const char* path;
    bool rewrites;
  } pasos[] = {
      {"/prueba/medico", false},  // signed in, nothing changes
      {"/prueba/pagina", false},  // a page in the layout, no messages waiting
      {"/prueba/admin", true},    // refused: a message is queued
      {"/prueba/pagina", true},   // the message is shown and leaves the session
      {"/prueba/pagina", false}, {"/prueba/salir", true},
  };
  for (const auto& paso : pasos) {
    SCOPED_TRACE(paso.path);
    EXPECT_EQ(rewrites(client_.get(paso.path)), paso.rewrites);
  }
}

TEST_F(GuardsTest, SessionCookieIsEncryptedAndFlagged) {
  // The route copies db_url and central_token into the session, which puts real secrets in the
  // cookie for the search at the end.
  const HttpResponse res = client_.get(
      "/prueba/entrar?username=ana%40example.com&role=medico&db_url=postgresql%3A%2F%2Fu%3Aclave-"
      "muy-secreta%40h%2Fdb&central_token=tok-central-42");
  std::string set_cookie;
  for (const auto& h : res.headers_named("Set-Cookie")) {
    if (h.starts_with("session=")) set_cookie = h;
  }
  ASSERT_FALSE(set_cookie.empty());
  EXPECT_NE(set_cookie.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("; SameSite=Lax"), std::string::npos);
  EXPECT_NE(set_cookie.find("; Path=/"), std::string::npos);
  // 28800 seconds is 8 hours, the same lifetime the expiry test counts with as 8 * 3600.
  EXPECT_NE(set_cookie.find("; Max-Age=28800"), std::string::npos);
  EXPECT_EQ(set_cookie.find("Secure"), std::string::npos);

  const std::string value = client_.cookie("session").value();
  // The decoded bytes are searched as well as the cookie text: a session that was merely
  // base64-encoded would hide its words from a search of the text alone.
  const std::string raw = base64url_decode(value).value_or("");
  ASSERT_FALSE(raw.empty());
  for (const char* secret : {"clave-muy-secreta", "tok-central-42", "ana@example.com", "medico"}) {
    EXPECT_EQ(value.find(secret), std::string::npos) << secret;
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  }
}

TEST_F(GuardsTest, TamperedOrForeignOrExpiredCookieIsAnonymous) {
  sign_in("medico");
  ASSERT_EQ(client_.get("/prueba/medico").status, 200);
  const std::string good = client_.cookie("session").value();

  std::string tampered = good;
  // Swaps one character in the middle, choosing 'y' where an 'x' already stands, so the cookie is
  // sure to differ from the good one.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'x' ? 'y' : 'x';
  const std::string session_json =
      R"({"_user_id":"ana@example.com","_fresh":true,"role":"medico"})";
  // Same secret and same purpose text as the app, so a token made here is as good as one the app
  // wrote. The foreign key differs in the secret only.
  const Fernet app_key(derive_fernet_key(kTestSecretKey, "session cookie"));
  const Fernet foreign_key(derive_fernet_key("otra-clave", "session cookie"));
  const std::uint64_t now = unix_now();
  const std::string iv(16, '\x07');
  // A Fernet token carries its creation time, so age can be forged without waiting. With a
  // lifetime of 28800 s, this one is 28830 s old and the next 28680 s; the margins leave room for
  // a slow run.
  const std::string expired = app_key.encrypt_at(session_json, now - 8 * 3600 - 30, iv);
  const std::string almost = app_key.encrypt_at(session_json, now - 8 * 3600 + 120, iv);

  for (const std::string& cookie : {tampered, foreign_key.encrypt(session_json), expired}) {
    client_.set_cookie("session", cookie);
    // Leaves the session cookie as the only thing that could sign the client in.
    client_.erase_cookie("remember_token");
    const HttpResponse res = client_.get("/prueba/medico");
    EXPECT_EQ(res.status, 302) << cookie;
  }
  client_.set_cookie("session", almost);
  // Same JSON and key as the expired token, so this success shows that age alone got the other one
  // refused.
  EXPECT_EQ(client_.get("/prueba/medico").status, 200);
}

TEST_F(GuardsTest, SignOutClearsRememberCookieAndAnOldOneRestoresNothing) {
  sign_in("admin");
  const std::string remember = client_.cookie("remember_token").value();
  EXPECT_FALSE(remember.empty());
  const HttpResponse out = client_.get("/prueba/salir");
  bool cleared = false;
  for (const auto& h : out.headers_named("Set-Cookie")) {
    // A browser drops a cookie when it is sent again with a past date and the same path, so both
    // parts are required. The result is gathered over all the headers because the session cookie
    // is set in the same answer.
    cleared |= h.starts_with("remember_token=; Expires=Thu, 01 Jan 1970 00:00:00 GMT;") &&
               h.find("; Path=/") != std::string::npos;
  }
  EXPECT_TRUE(cleared);
  EXPECT_FALSE(client_.cookie("remember_token"));
  EXPECT_NE(client_.get("/prueba/pagina").body.find("Sesión cerrada correctamente"),
            std::string::npos);

  // Puts the old remember cookie back beside the signed-out session: the admin guard still
  // redirects and the unguarded route still sees no user.
  client_.set_cookie("remember_token", remember);
  EXPECT_EQ(client_.get("/prueba/admin").status, 302);
  EXPECT_EQ(client_.get("/prueba/usuario").body, "null");
}

TEST_F(GuardsTest, ACookieCopiedBeforeSignOutSignsNobodyIn) {
  sign_in("medico");
  // Copied while valid. After the sign-out these cookies still decrypt and have not expired, so
  // the refusals below need a check beyond the cookie itself.
  const std::string session = client_.cookie("session").value();
  const std::string remember = client_.cookie("remember_token").value();
  EXPECT_EQ(client_.get("/prueba/medico").status, 200);
  client_.get("/prueba/salir");

  // The copy, with and without the remember cookie, on this server...
  HttpClient thief = server_.client();
  thief.set_cookie("session", session);
  EXPECT_EQ(thief.get("/prueba/medico").status, 302);
  // Set again because the refused request queued a login message, and its answer replaced the
  // copied session in this client.
  thief.set_cookie("session", session);
  thief.set_cookie("remember_token", remember);
  EXPECT_EQ(thief.get("/prueba/usuario").body, "null");
  // ... and on another server sharing the account store.
  TestServer other([](App& app) { add_test_routes(app); },
                   {{"ORVALIS_DATA_DIR", server_.data_dir().string()}});
  HttpClient elsewhere = other.client();
  elsewhere.set_cookie("session", session);
  // This server never saw the sign-out, so the refusal cannot come from the first server's memory.
  EXPECT_EQ(elsewhere.get("/prueba/medico").status, 302);

  // Signing in again gives a session that counts.
  sign_in("medico");
  // Whatever refuses the old sessions must not catch one made moments after the sign-out.
  EXPECT_EQ(client_.get("/prueba/medico").status, 200);
}

// The value is in capitals on purpose of the check: "TRUE" has to count as on. Both cookies are
// counted, since either one sent without the flag could travel over plain HTTP.
TEST(GuardsSecureCookieTest, SecureFlagFollowsTheSetting) {
  TestServer server([](App& app) { add_test_routes(app); }, {{"SESSION_COOKIE_SECURE", "TRUE"}});
  HttpClient client = server.client();
  const HttpResponse res = client.get("/prueba/entrar?username=a&role=medico");
  int secure = 0;
  for (const auto& h : res.headers_named("Set-Cookie")) {
    if (h.find("; Secure") != std::string::npos) ++secure;
  }
  EXPECT_EQ(secure, 2);  // session and remember cookie
}

}  // namespace
}  // namespace orvalis::testing
