// A display device whose address accepts the TCP connection and then never
// says a word (a hung device, a half-open VPN): every device operation of
// the administration ends with its own message instead of hanging, the new
// token of an edit is stored anyway, and the device page keeps answering.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/signed_in.h"
#include "support/ssh_test_server.h"
#include "support/test_server.h"

namespace orvalis::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

TEST(SilentDeviceTest, EveryOperationEndsWithItsMessage) {
  SilentPort device;
  TestServer server({}, {{"RPI_SSH_PORT", std::to_string(device.port())}});
  HttpClient admin = server.client();
  sign_in_as(admin, server.app(), "admin", "admin", "default");
  ASSERT_EQ(admin
                .post_form("/admin/rpis/crear", {{"nombre", "Sala"},
                                                 {"vpn_ip", "127.0.0.1"},
                                                 {"ssh_user", "pi"},
                                                 {"ssh_pass", "clave-del-equipo"}})
                .status,
            302);
  const Rpi rpi = server.app().devices().listar_rpis().at(0);
  auto signed_in = [&] {
    HttpClient c = server.client();
    sign_in_as(c, server.app(), "admin", "admin", "default");
    return c;
  };
  // The first flash message that is not the success one of a save.
  auto flash_of = [&](HttpClient& c) {
    for (const FlashMessage& f :
         server.app().sessions().decode(c.cookie("session").value_or("")).peek_flashes()) {
      if (f.category != "success") return f;
    }
    return FlashMessage{};
  };

  // The four waits run side by side: none holds up another, or the pages.
  HttpResponse ping, info;
  FlashMessage rebooted, edited;
  std::vector<std::thread> operations;
  operations.emplace_back([&] { ping = signed_in().get("/admin/rpis/" + rpi.token + "/ping"); });
  operations.emplace_back([&] { info = signed_in().get("/admin/rpis/" + rpi.token + "/info"); });
  operations.emplace_back([&] {
    HttpClient c = signed_in();
    EXPECT_EQ(c.post_form("/admin/rpis/" + rpi.token + "/reboot", {}).status, 302);
    rebooted = flash_of(c);
  });
  operations.emplace_back([&] {
    HttpClient c = signed_in();
    EXPECT_EQ(c.post_form("/admin/rpis/" + std::to_string(rpi.id) + "/editar",
                          {{"nombre", "Sala"},
                           {"nombre_visible", "Sala"},
                           {"token", "TokenNuevo_123"},
                           {"vpn_ip", "127.0.0.1"},
                           {"ssh_user", "pi"},
                           {"ssh_pass", ""}})
                  .status,
              302);
    edited = flash_of(c);
  });
  EXPECT_EQ(admin.get("/admin/rpis").status, 200);
  for (std::thread& t : operations) t.join();

  EXPECT_EQ(json::parse(ping.body, nullptr, false), json({{"status", "offline"}}));
  EXPECT_THAT(info.body, HasSubstr("Error de conexión SSH: ")) << info.body;
  EXPECT_EQ(rebooted.category, "danger");
  EXPECT_THAT(rebooted.message, HasSubstr("Error al reiniciar: "));
  EXPECT_EQ(edited.category, "warning");
  EXPECT_THAT(edited.message, HasSubstr("Error al conectar con la TV para cambiar el token: "));
  EXPECT_EQ(server.app().devices().listar_rpis().at(0).token, "TokenNuevo_123");
  // The device's password never reaches a message.
  EXPECT_THAT(edited.message + rebooted.message + info.body,
              ::testing::Not(HasSubstr("clave-del-equipo")));
}

}  // namespace
}  // namespace orvalis::testing
