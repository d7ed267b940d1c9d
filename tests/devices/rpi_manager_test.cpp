// RPiManager against a real sshd on loopback, logged in as the throwaway
// account whose PATH holds stand-ins for sudo, uptime and journalctl.
#include "devices/rpi_manager.h"

#include <sys/stat.h>

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ssh_test_server.h"
#include "support/test_server.h"

namespace orvalis {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::SshTestServer;

constexpr const char* kSudoLog = "sudo_calls.log";

class RPiManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVALIS_REQUIRE_SSH();
    server_ = std::make_unique<SshTestServer>(*testing::ssh_test_account());
    for (const char* f : {kSudoLog, "uptime.txt", "journal.txt", "journal.hang"}) {
      server_->remove_home_file(f);
    }
    config_ = testing::test_config(dir_.path(), {{"RPI_TV_BASE_HOST", "10.8.0.1:5001"}});
  }
  void TearDown() override {
    if (server_) server_->remove_home_file("journal.hang");
  }

  // A manager pointed at `port` (the sshd's unless told), with the account
  // as its defaults unless told.
  RPiManager manager(std::optional<int> port = std::nullopt,
                     std::optional<std::string> user = std::nullopt,
                     std::optional<std::string> password = std::nullopt,
                     std::chrono::seconds bound = std::chrono::seconds(15)) {
    return RPiManager(config_, logger_, user ? user : account().user,
                      password ? password : account().password,
                      {port.value_or(server_->port()), bound});
  }
  const testing::SshAccount& account() const { return server_->account(); }
  std::string sudo_calls() const { return server_->read_home_file(kSudoLog).value_or(""); }

  testing::TempDir dir_;
  Config config_;
  std::ostringstream log_;
  Logger logger_{log_};
  std::unique_ptr<SshTestServer> server_;
};

TEST_F(RPiManagerTest, PingIsOnlineOnlyForAnAuthenticatedSession) {
  EXPECT_TRUE(manager().ping("127.0.0.1"));

  testing::SilentPort silent;
  const struct {
    const char* name;
    int port;
    std::string password;
  } offline[] = {
      {"wrong password", server_->port(), "not-the-password"},
      {"refused", testing::closed_port(), account().password},
      {"never answers", silent.port(), account().password},
  };
  for (const auto& c : offline) {
    log_.str("");
    EXPECT_FALSE(manager(c.port, account().user, c.password).ping("127.0.0.1")) << c.name;
    EXPECT_THAT(log_.str(), HasSubstr("Ping failed for 127.0.0.1: ")) << c.name;
    EXPECT_THAT(log_.str(), Not(HasSubstr(account().password))) << c.name;
  }
}

TEST_F(RPiManagerTest, ArgumentsOverrideDefaultsAndEmptyValuesFallBackToThem) {
  RPiManager without_defaults(config_, logger_, std::string(), std::string(),
                              {server_->port(), std::chrono::seconds(15)});
  EXPECT_FALSE(without_defaults.ping("127.0.0.1"));
  EXPECT_TRUE(without_defaults.ping("127.0.0.1", account().user, account().password));
  const auto failed = without_defaults.reboot("127.0.0.1");
  EXPECT_FALSE(failed.success);
  EXPECT_THAT(failed.message, HasSubstr("Error al reiniciar: "));
  EXPECT_TRUE(manager().ping("127.0.0.1", std::string(), std::string()));
}

TEST_F(RPiManagerTest, RebootGivesSudoThePasswordOnStandardInput) {
  const auto result = manager().reboot("127.0.0.1");
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, "Reinicio enviado con éxito");
  const std::string calls = sudo_calls();
  EXPECT_THAT(calls, HasSubstr("password-ok "));
  EXPECT_THAT(calls, HasSubstr("reboot"));
  EXPECT_THAT(calls, Not(HasSubstr(account().password)));  // not in the command's arguments
}

TEST_F(RPiManagerTest, FailuresComeBackAsTheOperationsMessages) {
  {
    RPiManager m = manager(testing::closed_port());
    const auto reboot = m.reboot("127.0.0.1");
    EXPECT_FALSE(reboot.success);
    EXPECT_THAT(reboot.message, HasSubstr("Error al reiniciar: "));
    const auto update = m.update_token("127.0.0.1", "NUEVOTOKEN");
    EXPECT_FALSE(update.success);
    EXPECT_THAT(update.message, HasSubstr("Error al actualizar token: "));
    const auto info = m.get_info("127.0.0.1");
    EXPECT_FALSE(info.success);
    EXPECT_EQ(info.uptime, "Error");
    EXPECT_THAT(info.logs, HasSubstr("Error de conexión SSH: "));
  }
  testing::SilentPort silent;
  const auto silent_info = manager(silent.port()).get_info("127.0.0.1");
  EXPECT_FALSE(silent_info.success);
  EXPECT_THAT(silent_info.logs, HasSubstr("Error de conexión SSH: "));
  const auto wrong = manager(std::nullopt, account().user, "otra").get_info("127.0.0.1");
  EXPECT_FALSE(wrong.success);
  EXPECT_THAT(wrong.logs, HasSubstr("Error de conexión SSH: "));
  EXPECT_EQ(sudo_calls(), "");
}

TEST_F(RPiManagerTest, UpdateTokenWritesTokenAndHostLiterallyAndRestarts) {
  const std::string user = account().user;
  const std::string before =
      "#!/bin/sh\nchromium --kiosk http://10.8.0.1:5001/tv/viejoToken_1-a &\n"
      "otra http://192.168.1.5/app/tv/OTRO linea\nsin direccion\n";
  server_->write_home_file(".config/openbox/autostart", before);
  server_->write_home_file("start_loop.sh", before);
  server_->remove_home_file(".config/lxsession/LXDE-pi/autostart");  // skipped, not an error

  const std::string token = R"(a'b"c d|e&f/g\h$(id)`x`;*)";
  const std::string host = R"(tv.clinica:8080/sub&|\x)";
  const auto result = manager().update_token("127.0.0.1", token, std::nullopt, std::nullopt, host);
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "Token actualizado y TV reiniciada");

  const std::string url = "http://" + host + "/tv/" + token;
  const std::string expected =
      "#!/bin/sh\nchromium --kiosk " + url + " &\notra " + url + " linea\nsin direccion\n";
  EXPECT_EQ(server_->read_home_file(".config/openbox/autostart"), expected);
  EXPECT_EQ(server_->read_home_file("start_loop.sh"), expected);
  EXPECT_FALSE(server_->read_home_file(".config/lxsession/LXDE-pi/autostart"));
  EXPECT_THAT(sudo_calls(), HasSubstr("password-ok "));
}

TEST_F(RPiManagerTest, UpdateTokenUsesTheBaseHostSettingAndRefusesControlCharacters) {
  server_->write_home_file(".config/lxsession/LXDE-pi/autostart",
                           "@chromium http://1.2.3.4/tv/abc\n");
  EXPECT_TRUE(manager().update_token("127.0.0.1", "T0k-en_").success);
  EXPECT_EQ(server_->read_home_file(".config/lxsession/LXDE-pi/autostart"),
            "@chromium http://10.8.0.1:5001/tv/T0k-en_\n");

  server_->remove_home_file(kSudoLog);
  for (const std::string& token :
       std::vector<std::string>{"dos\nlineas", std::string("nul\0x", 5), "cr\r"}) {
    const auto refused = manager().update_token("127.0.0.1", token);
    EXPECT_FALSE(refused.success);
    EXPECT_THAT(refused.message, HasSubstr("Error al actualizar token: "));
  }
  EXPECT_EQ(server_->read_home_file(".config/lxsession/LXDE-pi/autostart"),
            "@chromium http://10.8.0.1:5001/tv/T0k-en_\n");
  EXPECT_EQ(sudo_calls(), "");  // nothing ran, no restart
}

TEST_F(RPiManagerTest, GetInfoReadsUptimeAndJournalWithTheirFallbacks) {
  std::string journal;
  for (int i = 1; i <= 80; ++i) journal += "linea " + std::to_string(i) + "\n";
  journal += "aviso de WhatsApp web\nwhatsapp: mensaje\nWHATSAPP\n";
  server_->write_home_file("journal.txt", journal);
  server_->write_home_file("uptime.txt", "  up 2 days, 1 hour  \n");
  const auto info = manager().get_info("127.0.0.1");
  ASSERT_TRUE(info.success) << info.logs;
  EXPECT_EQ(info.uptime, "up 2 days, 1 hour");
  EXPECT_THAT(info.logs, Not(HasSubstr("hatsapp")));
  EXPECT_THAT(info.logs, Not(HasSubstr("WHATSAPP")));
  EXPECT_THAT(info.logs, ::testing::StartsWith("linea 31\n"));
  EXPECT_THAT(info.logs, ::testing::EndsWith("linea 80"));

  server_->write_home_file("journal.txt", " \n\n");
  server_->write_home_file("uptime.txt", "");
  const auto empty = manager().get_info("127.0.0.1");
  ASSERT_TRUE(empty.success);
  EXPECT_EQ(empty.uptime, "Desconocido");
  EXPECT_EQ(empty.logs, "No hay logs recientes o no hay permisos.");
}

TEST_F(RPiManagerTest, ACommandThatNeverEndsIsCutOffByTheOperationBound) {
  server_->write_home_file("journal.hang", "");
  const auto info = manager(std::nullopt, std::nullopt, std::nullopt, std::chrono::seconds(2))
                        .get_info("127.0.0.1");
  EXPECT_FALSE(info.success);
  EXPECT_EQ(info.uptime, "Error");
  EXPECT_THAT(info.logs, HasSubstr("tiempo de espera agotado"));
}

TEST_F(RPiManagerTest, AChangedHostKeyIsRefusedUntilTheAddressIsForgotten) {
  RPiManager m = manager();
  ASSERT_TRUE(m.ping("127.0.0.1"));
  struct stat st {};
  ASSERT_EQ(::stat(m.known_hosts_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_TRUE(m.ping("127.0.0.1"));  // the recorded key is accepted again

  server_->restart_with_new_key();
  log_.str("");
  EXPECT_FALSE(m.ping("127.0.0.1"));
  EXPECT_THAT(log_.str(), HasSubstr("cambió"));
  const auto info = m.get_info("127.0.0.1");
  EXPECT_FALSE(info.success);
  EXPECT_THAT(info.logs, HasSubstr("Error de conexión SSH: "));
  EXPECT_THAT(info.logs, HasSubstr("cambió"));
  const auto reboot = m.reboot("127.0.0.1");
  EXPECT_FALSE(reboot.success);
  EXPECT_EQ(sudo_calls(), "");  // nothing reached the impostor

  // The address passes to another device: its key is recorded afresh.
  m.olvidar_clave_host("127.0.0.1");
  EXPECT_TRUE(m.ping("127.0.0.1"));
  EXPECT_TRUE(m.ping("127.0.0.1"));
  ASSERT_EQ(::stat(m.known_hosts_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

}  // namespace
}  // namespace orvalis
