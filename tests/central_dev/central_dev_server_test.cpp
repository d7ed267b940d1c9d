// The development central server through the program's own clients.
#include "central_dev/central_dev_server.h"

#include <gtest/gtest.h>

#include <sstream>

#include <fstream>

#include "accounts/central_client.h"
#include "accounts/central_login.h"
#include "shell/http_client.h"
#include "support/test_server.h"

namespace orvalis::central_dev {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

class CentralDevServerTest : public ::testing::Test {
 protected:
  CentralDevServerTest() {
    ServerOptions options;
    options.data_dir = dir_.path() / "central";
    options.bcrypt_cost = 4;  // fast hashes for tests
    options.latest_version = "9.8.7";
    options.db_credentials = DbCredentials{"app", "p@ss/wörd", "db.local", "5433", "clinica"};
    server_ = std::make_unique<CentralDevServer>(options);
    seeded_ = server_->store().seed_demo({"admin-pw", std::nullopt, "secre-pw"});
    port_ = server_->start("127.0.0.1", 0);
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  CentralLoginResult sign_in(std::string_view email, std::string_view password) {
    return CentralLogin(http_, base_, log_).autenticar(email, password);
  }

  orvalis::testing::TempDir dir_;
  std::unique_ptr<CentralDevServer> server_;
  std::vector<DemoAccount> seeded_;
  int port_ = -1;
  std::string base_;
  HttpClient http_;
  std::ostringstream log_text_;
  Logger log_{log_text_};
};

TEST_F(CentralDevServerTest, FirstStartSeedsThreeAccountsWithTheirPasswords) {
  ASSERT_EQ(seeded_.size(), 3u);
  EXPECT_EQ(seeded_[0].password, "admin-pw");
  EXPECT_EQ(seeded_[2].password, "secre-pw");
  // A password no flag names is drawn at random, so never a fixed one.
  EXPECT_GE(seeded_[1].password.size(), 16u);
  EXPECT_NE(seeded_[1].password, seeded_[0].password);
  // A second start seeds nothing, and only re-sets what it is given.
  const auto again = server_->store().seed_demo({std::nullopt, "nuevo-pw", std::nullopt});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].email, kDemoMedico);
  EXPECT_TRUE(sign_in(kDemoMedico, "nuevo-pw").ok);
}

TEST_F(CentralDevServerTest, SignInGrantsUserDataCredentialsAndTokens) {
  const CentralLoginResult r = sign_in(kDemoAdmin, "admin-pw");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.grant.clinica_id, kDemoClinicId);
  EXPECT_EQ(r.grant.role, "admin");
  EXPECT_EQ(r.grant.clinica_nombre, kDemoClinicName);
  EXPECT_EQ(r.grant.db_url, "postgresql://app:p%40ss%2Fw%C3%B6rd@db.local:5433/clinica");
  ASSERT_TRUE(r.grant.api_token && r.grant.backup_token && r.grant.kdf_salt);
  EXPECT_EQ(r.grant.kdf_salt->size(), 24u);

  const CentralLoginResult wrong = sign_in(kDemoAdmin, "otra");
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.message, "Email o contraseña incorrectos");
  EXPECT_EQ(sign_in("nadie@x", "otra").message, "Email o contraseña incorrectos");
}

TEST_F(CentralDevServerTest, UserAdministrationThroughTheCentralClient) {
  const auto admin = sign_in(kDemoAdmin, "admin-pw");
  const auto secre = sign_in(kDemoSecretaria, "secre-pw");
  ASSERT_TRUE(admin.ok && secre.ok);
  const CentralClient client(http_, base_, log_);
  const std::string clinic(kDemoClinicId);

  CentralUserList list = client.listar_usuarios(admin.grant.api_token, clinic);
  ASSERT_FALSE(list.message) << *list.message;
  EXPECT_EQ(list.usuarios.size(), 3u);
  // Any signed-in user of the clinic may list; only an administrator changes.
  EXPECT_EQ(client.listar_usuarios(secre.grant.api_token, clinic).usuarios.size(), 3u);
  EXPECT_FALSE(client.crear_usuario(secre.grant.api_token, clinic, "x@y", "pw", "medico").ok);
  EXPECT_EQ(client.listar_usuarios(std::string("inventado"), clinic).message,
            std::string("Token inválido o vencido"));
  EXPECT_EQ(client.listar_usuarios(admin.grant.api_token, "otra").message,
            std::string("Sin acceso a esta clínica"));

  const auto& token = admin.grant.api_token;
  EXPECT_EQ(client.crear_usuario(token, clinic, "x@y", "pw", "Admin").message,
            "Rol inválido. Debe ser: admin, medico o secretaria");
  EXPECT_TRUE(client.crear_usuario(token, clinic, "dr.b@y", "pw1", "medico", "Dr. B", "C4").ok);
  EXPECT_EQ(client.crear_usuario(token, clinic, "dr.b@y", "pw1", "medico").message,
            "El usuario ya existe");
  EXPECT_TRUE(sign_in("dr.b@y", "pw1").ok);

  EXPECT_TRUE(client.cambiar_password(token, "dr.b@y", "pw2").ok);
  EXPECT_FALSE(sign_in("dr.b@y", "pw1").ok);
  EXPECT_TRUE(sign_in("dr.b@y", "pw2").ok);

  EXPECT_TRUE(client.toggle_activo(token, "dr.b@y", false).ok);
  EXPECT_EQ(sign_in("dr.b@y", "pw2").message, "Usuario inactivo. Contacte al administrador.");
  EXPECT_TRUE(client.toggle_activo(token, "dr.b@y", true).ok);
  EXPECT_TRUE(sign_in("dr.b@y", "pw2").ok);

  EXPECT_FALSE(client.eliminar_usuario(token, kDemoAdmin).ok);  // not oneself
  EXPECT_TRUE(client.eliminar_usuario(token, "dr.b@y").ok);
  EXPECT_EQ(client.eliminar_usuario(token, "dr.b@y").message, "Usuario no encontrado");
}

TEST_F(CentralDevServerTest, ToggleActivoRefusesAnythingButABoolean) {
  const auto admin = sign_in(kDemoAdmin, "admin-pw");
  ASSERT_TRUE(admin.ok);
  HttpRequest req = HttpRequest::make(
      "POST", base_ + "/api/usuarios/" + std::string(kDemoMedico) + "/toggle_activo",
      milliseconds(5000));
  req.bearer_token = admin.grant.api_token;
  req.json_body = json{{"activo", "false"}};
  const HttpResult r = http_.send(req);
  ASSERT_TRUE(r.has_reply());
  EXPECT_EQ(r.reply().status, 400);
  EXPECT_TRUE(server_->store().find_account(kDemoMedico)->activo);
}

TEST_F(CentralDevServerTest, BackupUploadChecksTheDigestAndTheToken) {
  auto grant = sign_in(kDemoAdmin, "admin-pw").grant;
  const std::string content = "gAAAAAB-contenido-cifrado";
  auto upload = [&](const std::string& token, const std::string& digest) {
    HttpRequest req =
        HttpRequest::make("POST", base_ + "/api/backups/" + std::string(kDemoClinicId) + "/upload",
                          milliseconds(5000));
    req.bearer_token = token;
    req.multipart = {
        {"file", content, "historia_backup.db.enc", "application/octet-stream"},
        {"meta", json{{"sha256", digest}, {"crypto_version", 1}, {"origen", "desktop"}}.dump(), "",
         ""}};
    const HttpResult r = http_.send(req);
    return r.has_reply() ? r.reply().status : -1;
  };
  const std::string digest = sha256_hex(content);
  EXPECT_EQ(upload(*grant.backup_token, std::string(64, '0')), 400);
  EXPECT_EQ(upload("otro-token", digest), 401);
  EXPECT_EQ(upload(*grant.backup_token, digest), 200);
  EXPECT_EQ(server_->store().count_backups(kDemoClinicId), 1);
  const auto folder = server_->options().data_dir / "backups" / std::string(kDemoClinicId);
  ASSERT_TRUE(std::filesystem::exists(folder));
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  }

  // After a revocation the old token is refused and the next sign-in
  // brings a new one.
  const CentralClient client(http_, base_, log_);
  EXPECT_TRUE(client.revocar_backup_token(grant.api_token, std::string(kDemoClinicId)).ok);
  EXPECT_EQ(upload(*grant.backup_token, digest), 401);
  const auto renewed = sign_in(kDemoAdmin, "admin-pw").grant;
  ASSERT_TRUE(renewed.backup_token.has_value());
  EXPECT_NE(*renewed.backup_token, *grant.backup_token);
  EXPECT_EQ(renewed.kdf_salt, grant.kdf_salt);  // the key must stay rebuildable
  EXPECT_EQ(upload(*renewed.backup_token, digest), 200);
}

TEST_F(CentralDevServerTest, LatestVersionAndUnknownPaths) {
  HttpResult r =
      http_.send(HttpRequest::make("GET", base_ + "/api/version/latest", milliseconds(5000)));
  ASSERT_TRUE(r.has_reply());
  EXPECT_EQ(r.reply().status, 200);
  EXPECT_EQ((*r.reply().json_object())["version"], "9.8.7");
  r = http_.send(HttpRequest::make("GET", base_ + "/api/otra", milliseconds(5000)));
  ASSERT_TRUE(r.has_reply());
  EXPECT_EQ(r.reply().status, 404);
  EXPECT_EQ((*r.reply().json_object())["success"], false);
}

TEST(CentralDevDsnTest, ReadsUriAndKeyValueForms) {
  std::string error;
  auto c = parse_pg_dsn("postgresql://u:p%40x@h:5433/d", &error);
  ASSERT_TRUE(c.has_value()) << error;
  EXPECT_EQ(c->password, "p@x");
  EXPECT_EQ(c->port, "5433");
  c = parse_pg_dsn("host=h user=u password=p dbname=d", &error);
  ASSERT_TRUE(c.has_value()) << error;
  EXPECT_EQ(c->host, "h");
  EXPECT_FALSE(parse_pg_dsn("postgresql://u@h/d", &error).has_value());  // no password
  EXPECT_FALSE(parse_pg_dsn("no es = una dsn", &error).has_value());
}

}  // namespace
}  // namespace orvalis::central_dev
