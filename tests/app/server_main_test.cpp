// orvalis-server as a program: prints its address, serves, stops on signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/test_server.h"

extern char** environ;

namespace orvalis::testing {
namespace {

class ServerProcess {
 public:
  explicit ServerProcess(const TempDir& data) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string exe = std::string(ORVALIS_BINARY_DIR) + "/src/main/orvalis-server";
    std::vector<std::string> env_text = {"ORVALIS_DATA_DIR=" + data.path().string(),
                                         "SECRET_KEY=prueba", "HOME=" + data.path().string(),
                                         "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> args_text = {exe, "--host", "127.0.0.1", "--port", "0"};
    std::vector<char*> args;
    for (auto& a : args_text) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, args.data(), env.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }

  // The next line the program prints ("" at end of output).
  std::string line() {
    char buf[512];
    if (!out_ || !fgets(buf, sizeof buf, out_)) return {};
    return buf;
  }
  // Sends `sig` and returns the exit status (-1 when it did not exit normally).
  int stop_with(int sig) {
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// The port of the address line the program prints, or 0.
int port_from(ServerProcess& server) {
  const std::regex address(R"(http://127\.0\.0\.1:(\d+)/)");
  std::smatch m;
  for (int i = 0; i < 20; ++i) {
    const std::string line = server.line();
    if (line.empty()) return 0;
    if (std::regex_search(line, m, address)) return std::stoi(m[1]);
  }
  return 0;
}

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
    ServerProcess server(data);
    ASSERT_TRUE(server.started());
    const int port = port_from(server);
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
    ServerProcess server(data);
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
