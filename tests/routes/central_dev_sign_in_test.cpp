// Signing in through the pages against the development central server.
#include <gtest/gtest.h>

#include "central_dev/central_dev_server.h"
#include "support/test_server.h"

namespace orvalis {
namespace {

// Runs the development central server and an app server pointed at it, signs in through the form,
// and then checks what sign-in leaves behind: the redirect, the clinic's cached backup token, the
// primary clinic setting and the API token in the session. The central server has to be seeded and
// listening first, because its port becomes part of the app's configuration.
TEST(CentralDevSignInTest, DemoAdministratorSignsInAndCachesBackupCredentials) {
  testing::TempDir dir;
  central_dev::ServerOptions options;
  options.data_dir = dir.path();
  // Four is the lowest cost bcrypt accepts, so hashing the seeded passwords stays quick.
  options.bcrypt_cost = 4;
  central_dev::CentralDevServer central(options);
  (void)central.store().seed_demo({"clave-demo", std::nullopt, std::nullopt});
  // Port 0 lets the system pick a free port, so the real number is known only from the return
  // value.
  const int port = central.start("127.0.0.1", 0);
  ASSERT_GT(port, 0);

  testing::TestServer server({},
                             {{"CENTRAL_SERVER_URL", "http://localhost:" + std::to_string(port)}});
  auto client = server.client();
  const auto r = client.post_form(
      "/iniciosesion",
      {{"username", std::string(central_dev::kDemoAdmin)}, {"password", "clave-demo"}});
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.location(), "/admin/");
  const auto page = client.follow(r);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Bienvenido, conectado a Clínica Demo"), std::string::npos);

  const std::string clinic(central_dev::kDemoClinicId);
  const auto backup = server.app().tenant_registry().obtener_backup_token(clinic);
  ASSERT_TRUE(backup.has_value());
  EXPECT_TRUE(central.store().backup_token_matches(clinic, backup->token.value_or("")));
  EXPECT_EQ(server.app().settings().get("primary_clinica_id"), clinic);

  // The API token sign-in left in the session opens the user list.
  const auto session = server.app().sessions().decode(*client.cookie("session"));
  const auto list =
      server.app().central_client().listar_usuarios(session.get_string("central_token"), clinic);
  EXPECT_FALSE(list.message.has_value());
  EXPECT_EQ(list.usuarios.size(), 3u);
}

}  // namespace
}  // namespace orvalis
