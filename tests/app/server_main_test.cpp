// orvalis-server as a program: prints its address, serves, stops on signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/server_process.h"
#include "support/test_server.h"

namespace orvalis::testing {
namespace {

const std::filesystem::path kServer =
    std::filesystem::path(ORVALIS_BINARY_DIR) / "src/main/orvalis-server";

TEST(ServerMainTest, DataFolderAndEveryFileInItAreTheOwnersOnly) {
  namespace fs = std::filesystem;
  TempDir data;
  // Left by an older version, open to everyone.
  fs::permissions(data.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  fs::create_directories(data.path() / "uploads" / "1");
  std::ofstream(data.path() / "uploads" / "1" / "placa.pdf") << "%PDF";
  fs::permissions(data.path() / "uploads" / "1" / "placa.pdf",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read);
  {
    ServerProcess server(kServer, data.path(), "prueba");
    ASSERT_TRUE(server.started());
    const int port = server.read_port();
    ASSERT_GT(port, 0);
    HttpClient client("127.0.0.1", port);
    EXPECT_EQ(client.get("/iniciosesion").status, 200);
    EXPECT_EQ(server.stop_with(SIGTERM), 0);
  }
  EXPECT_TRUE(fs::exists(data.path() / "users.db"));
  const fs::perms open_to_others = fs::perms::group_all | fs::perms::others_all;
  EXPECT_EQ(fs::status(data.path()).permissions() & open_to_others, fs::perms::none);
  int checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
    EXPECT_EQ(entry.symlink_status().permissions() & open_to_others, fs::perms::none)
        << entry.path();
    ++checked;
  }
  EXPECT_GE(checked, 4);  // users.db, uploads/, uploads/1/, placa.pdf at least
}

TEST(ServerMainTest, PrintsItsAddressServesAndStopsOnSignals) {
  for (const int sig : {SIGTERM, SIGINT}) {
    TempDir data;
    ServerProcess server(kServer, data.path(), "prueba");
    ASSERT_TRUE(server.started());
    std::smatch m;
    // Start-up warnings may come first; the address line follows them.
    const std::regex address(R"(http://127\.0\.0\.1:(\d+)/)");
    std::string line;
    for (int i = 0; i < 20; ++i) {
      line = server.line();
      if (line.empty() || std::regex_search(line, m, address)) break;
    }
    ASSERT_FALSE(m.empty()) << line;
    {
      // Closed before the signal: an idle keep-alive connection would hold
      // the stop for the keep-alive time-out (5 s).
      HttpClient client("127.0.0.1", std::stoi(m[1]));
      const HttpResponse res = client.get("/");
      EXPECT_EQ(res.status, 302);
      EXPECT_EQ(res.location(), "/iniciosesion");
    }
    EXPECT_EQ(server.stop_with(sig), 0);
    EXPECT_NE(server.line().find("detenido"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvalis::testing
