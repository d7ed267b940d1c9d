// The device routes whose outcome depends on a device answering: the real
// sshd of the tests stands in for the display device at 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/signed_in.h"
#include "support/ssh_test_server.h"
#include "support/test_server.h"

namespace orvalis {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::HttpClient;
using testing::SshTestServer;
using testing::TestServer;

class AdminRpisSshRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVALIS_REQUIRE_SSH();
    sshd_ = std::make_unique<SshTestServer>(*testing::ssh_test_account());
    sshd_->remove_home_file("sudo_calls.log");
    server_ = std::make_unique<TestServer>(
        TestServer::Setup{},
        std::map<std::string, std::string>{{"RPI_SSH_PORT", std::to_string(sshd_->port())},
                                           {"RPI_TV_BASE_HOST", "10.8.0.1:5001/Orvalis"}});
    admin_ = std::make_unique<HttpClient>(server_->client());
    testing::sign_in_as(*admin_, server_->app(), "admin", "admin", "default");
    ASSERT_EQ(admin_
                  ->post_form("/admin/rpis/crear", {{"nombre", "Sala"},
                                                    {"vpn_ip", "127.0.0.1"},
                                                    {"ssh_user", account().user},
                                                    {"ssh_pass", account().password}})
                  .status,
              302);
    device_ = server_->app().devices().listar_rpis().at(0);
    admin_->get("/admin/rpis");  // takes the creation's flash
  }

  const testing::SshAccount& account() const { return sshd_->account(); }
  std::vector<FlashMessage> flashes() {
    return server_->app().sessions().decode(admin_->cookie("session").value_or("")).peek_flashes();
  }

  std::unique_ptr<SshTestServer> sshd_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<HttpClient> admin_;
  Rpi device_;
};

TEST_F(AdminRpisSshRoutesTest, PingRebootAndStatusReachTheDevice) {
  EXPECT_EQ(json::parse(admin_->get("/admin/rpis/" + device_.token + "/ping").body),
            json({{"status", "online"}}));

  admin_->post_form("/admin/rpis/" + device_.token + "/reboot", {});
  const auto f = flashes();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].category, "success");
  EXPECT_EQ(f[0].message, "Reinicio enviado con éxito");
  EXPECT_THAT(sshd_->read_home_file("sudo_calls.log").value_or(""), HasSubstr("password-ok"));

  const auto info = admin_->get("/admin/rpis/" + device_.token + "/info");
  EXPECT_EQ(info.status, 200);
  const json body = json::parse(info.body);
  EXPECT_EQ(body["status"], "success");
  EXPECT_EQ(body["data"]["uptime"], "up 3 hours, 4 minutes");
  EXPECT_THAT(body["data"]["logs"].get<std::string>(), HasSubstr("display page loaded"));
}

TEST_F(AdminRpisSshRoutesTest, ANewTokenIsPushedToTheDeviceWithTheStoredPassword) {
  sshd_->write_home_file("start_loop.sh",
                         "chromium http://10.8.0.1:5001/Orvalis/tv/" + device_.token + "\n");
  // The password field stays empty (the page never has it): the stored one is used.
  admin_->post_form("/admin/rpis/" + std::to_string(device_.id) + "/editar",
                    {{"nombre", "Sala"},
                     {"nombre_visible", "Sala"},
                     {"token", "TokenNuevo_123"},
                     {"vpn_ip", "127.0.0.1"},
                     {"ssh_user", account().user}});
  const auto f = flashes();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].category, "info");
  EXPECT_EQ(f[0].message,
            "Token actualizado en la TV y reiniciando. Token actualizado y TV reiniciada");
  EXPECT_EQ(sshd_->read_home_file("start_loop.sh"),
            "chromium http://10.8.0.1:5001/Orvalis/tv/TokenNuevo_123\n");
  EXPECT_TRUE(server_->app().devices().get_rpi_by_token("TokenNuevo_123"));
}

}  // namespace
}  // namespace orvalis
