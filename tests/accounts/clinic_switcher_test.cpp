// The clinic switcher of the base layout, on pages of a real server.
#include "accounts/clinic_switcher.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_server.h"

namespace orvalis::testing {
namespace {

// Registers, under /selector: `entrar` (writes role and active_clinica_id
// into the session and signs the user in) and `pagina` (a page in the
// layout).
void add_switcher_routes(App& app) {
  // Capturing this reference by reference binds the lambda to the manager itself and not to the
  // local name, so the handler can run after this function has returned, as long as the app lives.
  const LoginManager& login = app.login_manager();
  auto g = app.router().group("selector", "/selector");
  g.get("/entrar", "entrar", [&login](RequestContext& ctx) {
    // The role goes into the session and into the User as well, so both places agree on it.
    ctx.session().set("role", ctx.args().get("role"));
    ctx.session().set("active_clinica_id", ctx.args().get("clinica"));
    login.login_user(ctx, User(ctx.args().get("username"), ctx.args().get("role")), false);
    ctx.text("dentro", "text/plain");
  });
  g.get("/pagina", "pagina", [](RequestContext& ctx) {
    ctx.render("error.html", {{"codigo", "200"}, {"titulo", "Página"}, {"mensaje", "-"}});
  });
}

class ClinicSwitcherTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE needs a function returning void, which the lambda is and a constructor is not. A
  // failure leaves only the lambda: the routes are then not added and the later page requests
  // fail.
  ClinicSwitcherTest()
      : server_([](App& app) {
          AuthService& store = app.auth_service();
          ASSERT_TRUE(store.crear_clinica("norte", "Sede Norte").success);
          // The name holds "<", ">" and "&" so that the tests can tell escaped output from raw
          // output.
          ASSERT_TRUE(store.crear_clinica("sur", "Sede <Sur> & Cía").success);
          ASSERT_TRUE(store.asignar_usuario_clinica("doc@x", "sur", "medico").success);
          // No clinic "borrada" is ever created. The membership is stored anyway and must not show
          // up in the menu.
          ASSERT_TRUE(store.asignar_usuario_clinica("doc@x", "borrada", "medico").success);
          add_switcher_routes(app);
        }),
        client_(server_.client()) {}

  // Signs in and returns the page. The arguments go into the query string as they are, so callers
  // must encode them: "doc%40x" stands for doc@x. The client keeps its session between the two
  // requests, and also for later requests made by the test itself.
  std::string page_as(const std::string& username, const std::string& role,
                      const std::string& clinica) {
    EXPECT_EQ(
        client_
            .get("/selector/entrar?username=" + username + "&role=" + role + "&clinica=" + clinica)
            .status,
        200);
    const HttpResponse page = client_.get("/selector/pagina");
    EXPECT_EQ(page.status, 200);
    return page.body;
  }

  // Declared before client_ because the client is made from it.
  TestServer server_;
  HttpClient client_;
};

TEST_F(ClinicSwitcherTest, AdministratorSeesEveryClinicWithTheActiveOneMarked) {
  const std::string body = page_as("jefa%40x", "admin", "norte");
  EXPECT_NE(body.find("Cambiar de clínica"), std::string::npos);
  // The default clinic is offered although the fixture never creates it.
  EXPECT_NE(body.find("Clínica Principal (Default)"), std::string::npos);
  EXPECT_EQ(body.find("Sede <Sur>"), std::string::npos);  // names are escaped
  EXPECT_NE(body.find("Sede &lt;Sur&gt; &amp; Cía"), std::string::npos);
  EXPECT_NE(body.find("href=\"/switch_clinica/default\""), std::string::npos);
  // The class and the link are matched as one string, which ties the active mark to norte. The
  // same match without "active" for sur shows that only the current clinic carries it.
  EXPECT_NE(body.find("class=\"dropdown-item active\" href=\"/switch_clinica/norte\""),
            std::string::npos);
  EXPECT_NE(body.find("class=\"dropdown-item\" href=\"/switch_clinica/sur\""), std::string::npos);
}

TEST_F(ClinicSwitcherTest, OthersSeeOnlyTheirMembershipsOfExistingClinics) {
  const std::string body = page_as("doc%40x", "medico", "sur");
  // doc@x belongs to sur and borrada. Only sur is left: norte exists but is not theirs, and
  // borrada is theirs but does not exist.
  EXPECT_NE(body.find("href=\"/switch_clinica/sur\""), std::string::npos);
  EXPECT_EQ(body.find("/switch_clinica/norte"), std::string::npos);
  EXPECT_EQ(body.find("/switch_clinica/default"), std::string::npos);
  EXPECT_EQ(body.find("/switch_clinica/borrada"), std::string::npos);
}

TEST_F(ClinicSwitcherTest, ChangesToClinicsAndMembershipsShowOnTheNextPage) {
  // The list is cached between pages; every change must still show at once.
  EXPECT_EQ(page_as("doc%40x", "medico", "sur").find("/switch_clinica/norte"), std::string::npos);
  AuthService& store = server_.app().auth_service();
  ASSERT_TRUE(store.asignar_usuario_clinica("doc@x", "norte", "medico").success);
  // Fetches the page without signing in again, so a new login cannot be what refreshed the list.
  EXPECT_NE(client_.get("/selector/pagina").body.find("href=\"/switch_clinica/norte\""),
            std::string::npos);

  // Loads the administrator's page before the change, so a cached list exists that could turn out
  // stale.
  EXPECT_EQ(page_as("jefa%40x", "admin", "norte").find("Sede Oeste"), std::string::npos);
  ASSERT_TRUE(store.crear_clinica("oeste", "Sede Oeste").success);
  EXPECT_NE(client_.get("/selector/pagina").body.find("Sede Oeste"), std::string::npos);
  // A rename must both add the new name and remove the old one, so the same body is checked for
  // each.
  ASSERT_TRUE(store.actualizar_clinica("oeste", "Sede Poniente"));
  const std::string body = client_.get("/selector/pagina").body;
  EXPECT_EQ(body.find("Sede Oeste"), std::string::npos);
  EXPECT_NE(body.find("Sede Poniente"), std::string::npos);
}

TEST_F(ClinicSwitcherTest, NoSwitcherWithoutClinicsOrWithoutUser) {
  // Has to come first, while the client has no session. The second case is signed in, but nuevo@x
  // has no memberships, so the clinics that do exist do not make the menu appear.
  EXPECT_EQ(client_.get("/selector/pagina").body.find("Cambiar de clínica"), std::string::npos);
  EXPECT_EQ(page_as("nuevo%40x", "secretaria", "default").find("Cambiar de clínica"),
            std::string::npos);
}

}  // namespace
}  // namespace orvalis::testing
