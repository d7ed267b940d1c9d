// VPN self-enrolment with stand-in `wg` and `wg-quick` first on PATH (this
// machine has no WireGuard module): they record their arguments and fail on
// request.
#include "devices/vpn_enrolment.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/db_backend.h"
#include "support/pg_test_db.h"
#include "support/temp_dir.h"

namespace orvalis {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

constexpr const char* kKey = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/abcde=";  // 44

// Writes an executable stand-in that appends its name and arguments to
// tools.log and fails with a message while `<name>.fail` exists.
void write_standin(const std::filesystem::path& dir, const std::string& name) {
  const auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n"
                      << "d=$(dirname \"$0\")\n"
                      << "echo \"" << name << " $*\" >>\"$d/tools.log\"\n"
                      << "if [ -f \"$d/" << name << ".fail\" ]; then\n"
                      << "  echo \"Unable to modify interface: Operation not permitted\" >&2\n"
                      << "  exit 1\n"
                      << "fi\n";
  ::chmod(path.c_str(), 0755);
}

Config enrolment_config(const std::filesystem::path& data_dir) {
  Config config;
  config.DATA_DIR = data_dir;
  config.DATABASE_BACKEND = "sqlite";
  config.WIREGUARD_SERVER_PUBKEY = "U2VydmVyS2V5U2VydmVyS2V5U2VydmVyS2V5U2VydmU=";
  config.WIREGUARD_ENDPOINT = "vpn.clinica.test:51820";
  return config;
}

class VpnEnrolmentTest : public ::testing::Test {
 protected:
  VpnEnrolmentTest() {
    std::filesystem::create_directories(tools_);
    write_standin(tools_, "wg");
    write_standin(tools_, "wg-quick");
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (tools_.string() + ":" + saved_path_).c_str(), 1);
  }
  ~VpnEnrolmentTest() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  EnrolmentReply enrol(const std::string& token, const std::string& key = kKey) {
    return enrolment_.auto_join_vpn({{"token", token}, {"pubkey", key}});
  }
  std::string tools_log() const {
    std::ifstream in(tools_ / "tools.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::optional<std::string> vpn_ip_of(const std::string& token) {
    auto entry = registry_.obtener_rpi(token);
    return entry ? entry->vpn_ip : std::nullopt;
  }

  testing::TempDir dir_;
  std::filesystem::path tools_ = dir_.path() / "bin";
  std::string saved_path_;
  Config config_ = enrolment_config(dir_.path());
  SecretSealer sealer_{"", dir_.path()};
  TenantRegistry registry_{config_, sealer_};
  std::ostringstream log_text_;
  Logger log_{log_text_};
  RPiManager rpi_manager_{config_, log_};
  VpnEnrolment enrolment_{config_, registry_, rpi_manager_, log_};
};

TEST_F(VpnEnrolmentTest, RefusesMissingFieldsMalformedKeysAndUnknownTokens) {
  registry_.guardar_rpi("tok1", "default", "TV 1");
  const struct {
    json request;
    int status;
    const char* error;
  } cases[] = {
      {json(nullptr), 400, "Missing token or pubkey"},
      {json::object(), 400, "Missing token or pubkey"},
      {json::array({"tok1", kKey}), 400, "Missing token or pubkey"},
      {{{"token", "tok1"}}, 400, "Missing token or pubkey"},
      {{{"token", ""}, {"pubkey", kKey}}, 400, "Missing token or pubkey"},
      {{{"token", 7}, {"pubkey", kKey}}, 400, "Missing token or pubkey"},
      {{{"token", "tok1"}, {"pubkey", std::string(kKey).substr(1)}}, 400, "Invalid pubkey format"},
      {{{"token", "tok1"}, {"pubkey", "A" + std::string(kKey)}}, 400, "Invalid pubkey format"},
      {{{"token", "tok1"}, {"pubkey", "-" + std::string(kKey).substr(1)}},
       400,
       "Invalid pubkey format"},
      {{{"token", "tok1"}, {"pubkey", "_" + std::string(kKey).substr(1)}},
       400,
       "Invalid pubkey format"},
      {{{"token", "tok1"}, {"pubkey", std::string(kKey).substr(0, 43) + "A"}},
       400,
       "Invalid pubkey format"},
      {{{"token", "tok1"}, {"pubkey", std::string(kKey).substr(0, 42) + "=="}},
       400,
       "Invalid pubkey format"},
      {{{"token", "no-existe"}, {"pubkey", "x"}}, 400, "Invalid pubkey format"},
      {{{"token", "no-existe"}, {"pubkey", kKey}}, 403, "Invalid token"},
  };
  for (const auto& c : cases) {
    const EnrolmentReply reply = enrolment_.auto_join_vpn(c.request);
    EXPECT_EQ(reply.status, c.status) << c.request.dump();
    EXPECT_EQ(reply.body, json({{"error", c.error}})) << c.request.dump();
  }
  EXPECT_EQ(tools_log(), "");
  EXPECT_FALSE(vpn_ip_of("tok1"));
}

TEST_F(VpnEnrolmentTest, AssignsTheFirstFreeAddressAndConfiguresThePeer) {
  registry_.guardar_rpi("tok1", "default", "TV 1");
  registry_.guardar_rpi("tok2", "default", "TV 2");
  const EnrolmentReply first = enrol("tok1");
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body, json({{"vpn_ip", "10.8.0.50"},
                              {"server_pubkey", config_.WIREGUARD_SERVER_PUBKEY},
                              {"endpoint", "vpn.clinica.test:51820"}}));
  EXPECT_EQ(tools_log(), "wg set wg0 peer " + std::string(kKey) +
                             " allowed-ips 10.8.0.50/32\nwg-quick save wg0\n");
  EXPECT_EQ(enrol("tok2").body["vpn_ip"], "10.8.0.51");
  EXPECT_EQ(vpn_ip_of("tok1"), "10.8.0.50");
  EXPECT_EQ(vpn_ip_of("tok2"), "10.8.0.51");

  // Enrolling again gives a new address; a deleted device's address is free again.
  EXPECT_EQ(enrol("tok1").body["vpn_ip"], "10.8.0.52");
  ASSERT_TRUE(registry_.eliminar_rpi("tok2"));
  registry_.guardar_rpi("tok3", "default", "TV 3");
  EXPECT_EQ(enrol("tok3").body["vpn_ip"], "10.8.0.50");
  // The entry without a connection string skipped the mirror quietly.
  EXPECT_EQ(log_text_.str(), "");
}

TEST_F(VpnEnrolmentTest, ConcurrentEnrolmentsGetDistinctAddresses) {
  constexpr int kDevices = 16;
  for (int i = 0; i < kDevices; ++i) registry_.guardar_rpi("tok" + std::to_string(i), "c", "TV");
  std::vector<EnrolmentReply> replies(kDevices);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDevices; ++i) {
    threads.emplace_back([&, i] { replies[i] = enrol("tok" + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> given;
  for (int i = 0; i < kDevices; ++i) {
    ASSERT_EQ(replies[i].status, 200) << replies[i].body.dump();
    const std::string ip = replies[i].body["vpn_ip"];
    given.insert(ip);
    EXPECT_EQ(vpn_ip_of("tok" + std::to_string(i)), ip);
  }
  EXPECT_EQ(given.size(), static_cast<std::size_t>(kDevices));
  EXPECT_EQ(*given.begin(), "10.8.0.50");
}

TEST_F(VpnEnrolmentTest, AFullPoolAnswers503AndChangesNothing) {
  registry_.guardar_rpi("nuevo", "c", "TV");
  get_sqlite_connection(registry_.path(), [](CompatConnection& conn) {  // one transaction
    for (int host = kVpnPoolFirst; host <= kVpnPoolLast; ++host) {
      conn.execute("INSERT INTO rpi_registry (token, clinica_id, vpn_ip) VALUES (?, 'c', ?)",
                   {"lleno" + std::to_string(host), "10.8.0." + std::to_string(host)});
    }
  });
  const EnrolmentReply reply = enrol("nuevo");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, json({{"error", "No quedan direcciones VPN libres"}}));
  EXPECT_FALSE(vpn_ip_of("nuevo"));
  EXPECT_EQ(tools_log(), "");
}

TEST_F(VpnEnrolmentTest, AFailingToolAnswers500AndRecordsNothing) {
  registry_.guardar_rpi("tok1", "default", "TV 1");
  ASSERT_TRUE(registry_.actualizar_vpn_ip("tok1", "10.8.0.77"));  // enrolled before

  std::ofstream(tools_ / "wg.fail");
  EnrolmentReply reply = enrol("tok1");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body["error"],
            "Error configurando VPN: 'wg set wg0 peer " + std::string(kKey) +
                " allowed-ips 10.8.0.50/32' terminó con el estado 1: Unable to modify interface: "
                "Operation not permitted");
  EXPECT_EQ(vpn_ip_of("tok1"), "10.8.0.77");

  std::filesystem::remove(tools_ / "wg.fail");
  std::ofstream(tools_ / "wg-quick.fail");
  reply = enrol("tok1");
  EXPECT_EQ(reply.status, 500);
  EXPECT_THAT(reply.body["error"].get<std::string>(),
              HasSubstr("Error configurando VPN: 'wg-quick save wg0' terminó con el estado 1"));
  EXPECT_EQ(vpn_ip_of("tok1"), "10.8.0.77");

  ::setenv("PATH", (dir_.path() / "vacio").c_str(), 1);
  reply = enrol("tok1");
  EXPECT_EQ(reply.status, 500);
  EXPECT_THAT(reply.body["error"].get<std::string>(),
              HasSubstr("Error configurando VPN: no se encontró el programa 'wg'"));
  EXPECT_EQ(vpn_ip_of("tok1"), "10.8.0.77");
}

TEST_F(VpnEnrolmentTest, MirrorsTheAddressIntoTheClinicDatabase) {
  ORVALIS_REQUIRE_PG();
  testing::PgTestDatabase clinic;
  get_postgresql_connection(clinic.dsn(), [](CompatConnection& conn) {
    conn.execute("CREATE TABLE rpis (id SERIAL PRIMARY KEY, token TEXT UNIQUE, vpn_ip TEXT)");
    conn.execute("INSERT INTO rpis (token) VALUES ('tok1'), ('otro')");
  });
  registry_.guardar_rpi("tok1", "c1", "TV 1", "TV 1", std::nullopt, clinic.dsn());
  ASSERT_EQ(enrol("tok1").status, 200);
  get_postgresql_connection(clinic.dsn(), [](CompatConnection& conn) {
    const auto rows = conn.execute("SELECT token, vpn_ip FROM rpis ORDER BY token").fetchall();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["vpn_ip"].text_opt(), std::nullopt);  // otro
    EXPECT_EQ(rows[1]["vpn_ip"].text_opt(), "10.8.0.50");   // tok1
  });
  EXPECT_EQ(log_text_.str(), "");

  // A clinic database that cannot be reached is logged; the reply stands.
  registry_.guardar_rpi("tok2", "c2", "TV 2", "TV 2", std::nullopt,
                        "host=127.0.0.1 port=1 dbname=x user=x connect_timeout=2");
  const EnrolmentReply reply = enrol("tok2");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["vpn_ip"], "10.8.0.51");
  EXPECT_THAT(log_text_.str(), HasSubstr("No se pudo reflejar vpn_ip en la DB de la clínica: "));
}

}  // namespace
}  // namespace orvalis
