// The `auth` route group against a fake central server over real HTTP.
#include "routes/auth_routes.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "accounts/central_login.h"
#include "backups/cloud_backup_crypto.h"
#include "support/fake_central.h"
#include "support/test_server.h"

namespace orvalis {
namespace {

using nlohmann::json;
using testing::FakeCentral;
using testing::HttpResponse;
using testing::TestServer;

constexpr const char* kLogin = "/api/auth/login";

json reply_for(const std::string& role, const std::string& email = "ana@clinica.test") {
  return {{"success", true},
          {"user_data",
           {{"clinica_id", 7},
            {"email", email},
            {"role", role},
            {"display_name", "Ana Pérez"},
            {"consultorio", "Consultorio 2"},
            {"medico_asignado", nullptr},
            {"clinica_nombre", "Clínica Sur"}}},
          {"api_token", "api-tok"}};
}

// A server pointed at the fake central server, or at the address that
// `central_url` makes of the fake's port.
class AuthRoutesTest : public ::testing::Test {
 protected:
  using UrlOf = std::string (*)(int port);
  explicit AuthRoutesTest(UrlOf central_url = nullptr) {
    const std::string url = central_url ? central_url(fake_.port()) : fake_.base_url();
    server_ = std::make_unique<TestServer>(
        TestServer::Setup{}, std::map<std::string, std::string>{{"CENTRAL_SERVER_URL", url}});
    client_ = std::make_unique<testing::HttpClient>(server_->client());
  }

  HttpResponse post_login(const std::string& user, const std::string& password) {
    return client_->post_form("/iniciosesion", {{"username", user}, {"password", password}});
  }
  json session() {
    const auto cookie = client_->cookie("session");
    if (!cookie) return json::object();
    return server_->app().sessions().decode(*cookie).data();
  }
  bool signed_in() { return session().contains("role"); }
  App& app() { return server_->app(); }

  FakeCentral fake_{"0.0.0.0"};
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<testing::HttpClient> client_;
};

TEST_F(AuthRoutesTest, EachFailureShowsItsMessageAndSignsNobodyIn) {
  const struct {
    int status;
    std::string body;
    std::string content_type;
    std::string_view message;
  } cases[] = {
      {401, R"({"success":false,"message":"Contraseña incorrecta"})", "application/json",
       "Contraseña incorrecta"},
      {403, R"({"success":false})", "application/json", kAccesoDenegado},
      {500, "<html><body>Internal Server Error</body></html>", "text/html", kErrorServidorCentral},
      {200, R"({"success":false})", "application/json", kErrorAutenticacion},
      {200, R"({"success":false,"message":"Usuario inactivo"})", "application/json",
       "Usuario inactivo"},
      {200, "<html>proxy</html>", "text/html", kSinConexionLogin},
      {200, R"({"success":true,"user_data":{"email":"a@x","role":"medico"}})", "application/json",
       kRespuestaFueraDeContrato},
  };
  for (const auto& c : cases) {
    fake_.reply("POST", kLogin, c.status, c.body, c.content_type);
    const HttpResponse r = post_login("ana@clinica.test", "secreto");
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_NE(r.body.find(std::string(c.message)), std::string::npos) << c.body;
    EXPECT_NE(r.body.find("alert-danger"), std::string::npos) << c.body;
    EXPECT_NE(r.body.find("name=\"password\""), std::string::npos);
    EXPECT_FALSE(signed_in()) << c.body;
  }
  EXPECT_EQ(fake_.count(), std::size(cases));
  // Nothing was cached.
  EXPECT_TRUE(app().tenant_registry().listar_clinicas_dsn().empty());
  EXPECT_EQ(app().settings().get("primary_clinica_id"), "");
  EXPECT_EQ(client_->get("/turnero").status, 302);
}

TEST_F(AuthRoutesTest, BlankFieldsAreRefusedWithoutAsking) {
  for (const auto& [user, password] : {std::pair{"   ", "secreto"}, {"ana@clinica.test", "  \t"}}) {
    const HttpResponse r = post_login(user, password);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(std::string(kCamposIncompletos)), std::string::npos);
    EXPECT_NE(r.body.find("alert-warning"), std::string::npos);
  }
  EXPECT_EQ(fake_.count(), 0u);
}

TEST_F(AuthRoutesTest, CentralServerThatNeverAnswersTimesOut) {
  fake_.hold("POST", kLogin);
  const HttpResponse r = post_login("ana@clinica.test", "secreto");
  fake_.release();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(std::string(kSinConexionLogin)), std::string::npos);
  EXPECT_FALSE(signed_in());
}

TEST_F(AuthRoutesTest, SuccessCachesSealedAndWritesTheSession) {
  const std::string salt = generar_salt();
  json reply = reply_for("secretaria");
  reply["db_credentials"] = {{"user", "clínica/7"},
                             {"password", "p@ss:w/rd%ñ"},
                             {"host", "db.example"},
                             {"port", 5433},
                             {"database", "c7"}};
  reply["backup_token"] = "backup-tok";
  reply["kdf_salt"] = salt;
  fake_.reply_json("POST", kLogin, 200, reply);

  const HttpResponse r = post_login("  ana@clinica.test ", "  secreto  ");
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/turnero");
  const auto sent = fake_.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json()["email"], "ana@clinica.test");
  EXPECT_EQ(sent[0].json()["password"], "secreto");

  const std::string expected_url =
      "postgresql://cl%C3%ADnica%2F7:p%40ss%3Aw%2Frd%25%C3%B1@db.example:5433/c7";
  const json s = session();
  EXPECT_EQ(s["db_url"], expected_url);
  EXPECT_EQ(s["central_token"], "api-tok");
  EXPECT_EQ(s["role"], "secretaria");
  EXPECT_EQ(s["is_admin"], false);
  EXPECT_EQ(s["display_name"], "Ana Pérez");
  EXPECT_EQ(s["active_clinica_id"], "7");
  EXPECT_EQ(s["active_clinica_nombre"], "Clínica Sur");
  EXPECT_EQ(s["consultorio"], "Consultorio 2");
  EXPECT_TRUE(s["medico_asignado"].is_null());
  EXPECT_TRUE(client_->cookie("remember_token").has_value());

  TenantRegistry& registry = app().tenant_registry();
  const auto dsns = registry.listar_clinicas_dsn();
  ASSERT_EQ(dsns.size(), 1u);
  EXPECT_EQ(dsns[0].clinica_id, "7");
  EXPECT_EQ(dsns[0].dsn, expected_url);
  const auto backup = registry.obtener_backup_token("7");
  ASSERT_TRUE(backup.has_value());
  EXPECT_EQ(backup->token, "backup-tok");
  EXPECT_EQ(backup->kdf_salt, salt);
  EXPECT_EQ(backup->clave_derivada, derivar_clave("secreto", salt));
  const auto staff = registry.obtener_staff("7", "ana@clinica.test");
  ASSERT_TRUE(staff.has_value());
  EXPECT_EQ(staff->display_name, "Ana Pérez");
  EXPECT_EQ(staff->role, "secretaria");
  EXPECT_EQ(app().settings().get("primary_clinica_id"), "7");

  // On disk the connection string and the backup secrets are sealed.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(registry.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  auto raw = [db](const char* sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    std::string v;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
      v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return v;
  };
  const std::string sealed_dsn = raw("SELECT dsn FROM clinica_dsn WHERE clinica_id = '7'");
  const std::string sealed_token = raw("SELECT token FROM backup_tokens WHERE clinica_id = '7'");
  const std::string sealed_key =
      raw("SELECT clave_derivada FROM backup_tokens WHERE clinica_id = '7'");
  sqlite3_close(db);
  EXPECT_FALSE(sealed_dsn.empty());
  EXPECT_EQ(sealed_dsn.find("db.example"), std::string::npos);
  EXPECT_NE(sealed_token, "backup-tok");
  EXPECT_NE(sealed_key, backup->clave_derivada);

  // The welcome waits in the session for the desk, whose clinic database
  // (db.example) this test cannot reach.
  const auto avisos =
      server_->app().sessions().decode(client_->cookie("session").value_or("")).peek_flashes();
  ASSERT_FALSE(avisos.empty());
  EXPECT_NE(avisos.back().message.find("Bienvenido, conectado a Clínica Sur"), std::string::npos);
}

TEST_F(AuthRoutesTest, MinimalReplySignsInAndKeepsEarlierCaches) {
  json first = reply_for("medico");
  first["db_credentials"] = {{"user", "u"}, {"password", "p"}, {"host", "h"}, {"database", "d"}};
  fake_.reply_json("POST", kLogin, 200, first);
  ASSERT_EQ(post_login("ana@clinica.test", "secreto").status, 302);
  ASSERT_EQ(client_->get("/logout").status, 302);

  json second = reply_for("medico");
  second["user_data"].erase("clinica_nombre");
  second.erase("api_token");
  second["db_credentials"] = {{"user", "u"}, {"host", "h2"}, {"database", "d"}};  // no password
  second["backup_token"] = "solo-token";                                          // without a salt
  fake_.reply_json("POST", kLogin, 200, second);
  const HttpResponse r = post_login("ana@clinica.test", "secreto");
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/dashboard");
  const json s = session();
  EXPECT_FALSE(s.contains("db_url"));
  EXPECT_TRUE(s["central_token"].is_null());
  EXPECT_EQ(s["active_clinica_nombre"], "Mi Clínica");
  EXPECT_NE(client_->follow(r).body.find("Bienvenido, conectado a Mi Clínica"), std::string::npos);
  const auto dsns = app().tenant_registry().listar_clinicas_dsn();
  ASSERT_EQ(dsns.size(), 1u);
  EXPECT_EQ(dsns[0].dsn, "postgresql://u:p@h/d");
  EXPECT_FALSE(app().tenant_registry().obtener_backup_token("7").has_value());
}

TEST_F(AuthRoutesTest, FailingCacheEndsInAServerErrorWithoutSigningIn) {
  json reply = reply_for("medico");
  reply["backup_token"] = "backup-tok";
  reply["kdf_salt"] = "no es base64!";
  fake_.reply_json("POST", kLogin, 200, reply);
  const HttpResponse r = post_login("ana@clinica.test", "secreto");
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(signed_in());
  EXPECT_FALSE(client_->cookie("remember_token").has_value());
  EXPECT_EQ(client_->get("/dashboard").status, 302);
}

TEST_F(AuthRoutesTest, RoleLandingAndSignedInVisitsToTheLoginPage) {
  EXPECT_EQ(client_->get("/").location(), "/iniciosesion");
  const struct {
    const char* role;
    const char* landing;
  } cases[] = {{"admin", "/admin/"}, {"secretaria", "/turnero"}, {"medico", "/dashboard"}};
  for (const auto& c : cases) {
    client_->clear_cookies();
    fake_.reply_json("POST", kLogin, 200, reply_for(c.role));
    const HttpResponse r = post_login("ana@clinica.test", "secreto");
    ASSERT_EQ(r.status, 302) << c.role;
    EXPECT_EQ(r.location(), c.landing) << c.role;
    EXPECT_EQ(client_->follow(r).status, 200) << c.role;
    EXPECT_EQ(client_->get("/").location(), c.landing) << c.role;
    EXPECT_EQ(client_->get("/iniciosesion").location(), c.landing) << c.role;
    // A signed-in user's POST lands too, without asking the server again.
    const std::size_t asked = fake_.count();
    EXPECT_EQ(post_login("otra@x", "pw").location(), c.landing) << c.role;
    EXPECT_EQ(fake_.count(), asked);
  }
}

TEST_F(AuthRoutesTest, AdministratorSwitchesAmongLocalClinics) {
  ASSERT_TRUE(app().auth_service().crear_clinica("c2", "Clínica Dos").success);
  fake_.reply_json("POST", kLogin, 200, reply_for("admin"));
  ASSERT_EQ(post_login("ana@clinica.test", "secreto").status, 302);
  (void)client_->follow(client_->get("/"));  // shows the welcome

  HttpResponse r = client_->get("/switch_clinica/c2");
  EXPECT_EQ(r.location(), "/admin/");
  json s = session();
  EXPECT_EQ(s["active_clinica_id"], "c2");
  EXPECT_EQ(s["active_clinica_nombre"], "Clínica Dos");
  EXPECT_EQ(s["role"], "admin");
  EXPECT_NE(client_->follow(r).body.find("Cambiado a clínica: Clínica Dos"), std::string::npos);

  r = client_->get("/switch_clinica/no-existe");
  EXPECT_EQ(r.location(), "/admin/");
  s = session();
  EXPECT_EQ(s["active_clinica_id"], "c2");
  // The dashboard lists the clinic's users; with them at hand it has nothing
  // to warn about, and the switch flashed nothing.
  fake_.reply_json("GET", "/api/clinicas/c2/usuarios", 200, {{"success", true}});
  const HttpResponse page = client_->follow(r);
  EXPECT_EQ(page.body.find("alert-dismissible"), std::string::npos);
}

TEST_F(AuthRoutesTest, OthersSwitchAmongTheirMemberships) {
  AuthService& store = app().auth_service();
  ASSERT_TRUE(store.crear_clinica("c3", "Clínica Tres").success);
  ASSERT_TRUE(
      store.asignar_usuario_clinica("ana@clinica.test", "c3", "admin", "m@x", "C9").success);
  fake_.reply_json("POST", kLogin, 200, reply_for("medico"));
  ASSERT_EQ(post_login("ana@clinica.test", "secreto").status, 302);
  const json before = session();

  HttpResponse r = client_->get("/switch_clinica/ajena");
  EXPECT_EQ(r.location(), "/");
  EXPECT_EQ(session()["active_clinica_id"], "7");
  const HttpResponse refused = client_->follow(client_->follow(r));
  EXPECT_NE(refused.body.find("No tienes acceso a esta clínica"), std::string::npos);

  r = client_->get("/switch_clinica/c3");
  EXPECT_EQ(r.location(), "/");
  json s = session();
  EXPECT_EQ(s["active_clinica_id"], "c3");
  EXPECT_EQ(s["active_clinica_nombre"], "Clínica Tres");
  EXPECT_EQ(s["role"], "admin");
  EXPECT_EQ(s["medico_asignado"], "m@x");
  EXPECT_EQ(s["consultorio"], "C9");
  for (const char* key : {"display_name", "is_admin", "central_token"}) {
    EXPECT_EQ(s[key], before[key]) << key;
  }
  // The membership's role now decides, although `is_admin` still says false.
  const HttpResponse landing = client_->follow(r);
  EXPECT_EQ(landing.location(), "/admin/");
  const HttpResponse admin = client_->follow(landing);
  EXPECT_EQ(admin.status, 200);
  EXPECT_NE(admin.body.find("Cambiado al espacio de trabajo: Clínica Tres"), std::string::npos);
}

TEST_F(AuthRoutesTest, SignOutClearsTheSessionAndKeepsTheCaches) {
  json reply = reply_for("secretaria");
  reply["db_credentials"] = {{"user", "u"}, {"password", "p"}, {"host", "h"}, {"database", "d"}};
  fake_.reply_json("POST", kLogin, 200, reply);
  ASSERT_EQ(post_login("ana@clinica.test", "secreto").status, 302);
  const auto remember = client_->cookie("remember_token");
  ASSERT_TRUE(remember.has_value());

  const HttpResponse r = client_->get("/logout");
  EXPECT_EQ(r.location(), "/iniciosesion");
  bool cleared = false;
  for (const std::string& c : r.headers_named("Set-Cookie")) {
    if (c.rfind("remember_token=;", 0) == 0) {
      cleared = c.find("Expires=Thu, 01 Jan 1970 00:00:00 GMT") != std::string::npos &&
                c.find("Path=/") != std::string::npos;
    }
  }
  EXPECT_TRUE(cleared);
  const json s = session();
  for (const char* key : {"role", "active_clinica_id", "active_clinica_nombre", "medico_asignado",
                          "consultorio", "display_name", "is_admin", "db_url", "central_token"}) {
    EXPECT_FALSE(s.contains(key)) << key;
  }
  const HttpResponse page = client_->follow(r);
  EXPECT_NE(page.body.find("Sesión cerrada correctamente"), std::string::npos);
  EXPECT_NE(page.body.find("alert-info"), std::string::npos);

  // The former remember cookie does not sign anyone in again.
  client_->set_cookie("remember_token", *remember);
  EXPECT_EQ(client_->get("/turnero").status, 302);
  EXPECT_EQ(client_->get("/").location(), "/iniciosesion");

  EXPECT_EQ(app().tenant_registry().listar_clinicas_dsn().size(), 1u);
  EXPECT_EQ(app().settings().get("primary_clinica_id"), "7");
}

TEST_F(AuthRoutesTest, EleventhPostInAMinuteIsTooManyRequests) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client_->get("/iniciosesion").status, 200);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(post_login("", "").status, 200) << i;
  EXPECT_EQ(post_login("", "").status, 429);
  EXPECT_EQ(client_->get("/iniciosesion").status, 200);
}

TEST_F(AuthRoutesTest, GuardsOfThePlaceholderPages) {
  fake_.reply_json("POST", kLogin, 200, reply_for("secretaria"));
  ASSERT_EQ(post_login("ana@clinica.test", "secreto").status, 302);
  EXPECT_EQ(client_->get("/turnero").status, 200);
  EXPECT_EQ(client_->get("/admin/").status, 403);
  EXPECT_EQ(client_->get("/dashboard").status, 403);
}

// A server whose central address is plain HTTP on a host other than this
// computer's names, yet reaching the fake (127.0.0.2 is loopback too).
class InsecureCentralTest : public AuthRoutesTest {
 protected:
  InsecureCentralTest()
      : AuthRoutesTest([](int port) { return "http://127.0.0.2:" + std::to_string(port); }) {}
};

TEST_F(InsecureCentralTest, PlainHttpToAnotherHostSendsNothing) {
  fake_.reply_json("POST", kLogin, 200, reply_for("admin"));
  const HttpResponse r = post_login("ana@clinica.test", "secreto");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(std::string(kConfiguracionInsegura)), std::string::npos);
  EXPECT_NE(r.body.find("alert-danger"), std::string::npos);
  EXPECT_FALSE(signed_in());
  EXPECT_EQ(fake_.count(), 0u);
}

// Nothing listens at the central address.
class UnreachableCentralTest : public AuthRoutesTest {
 protected:
  UnreachableCentralTest()
      : AuthRoutesTest([](int) { return std::string("http://127.0.0.1:1"); }) {}
};

TEST_F(UnreachableCentralTest, RefusedConnectionShowsTheConnectionMessage) {
  const HttpResponse r = post_login("ana@clinica.test", "secreto");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(std::string(kSinConexionLogin)), std::string::npos);
  EXPECT_FALSE(signed_in());
}

}  // namespace
}  // namespace orvalis
