// A real OpenSSH server for the device tests: /usr/sbin/sshd on a free
// loopback port with its own host key and configuration in a temporary
// folder, accepting passwords for the throwaway account that scripts/test
// creates (scripts/lib/ssh_test_user.sh: ORVALIS_TEST_SSH_USER and
// ORVALIS_TEST_SSH_PASSWORD). The account's ~/bin, first on its PATH, holds
// stand-ins for sudo, uptime and journalctl described in that script.
//
// Needs root (sshd checks the account's password). Without the account the
// tests skip, unless ORVALIS_REQUIRE_SERVERS is set: then they fail.
//
// The account's home is shared by every test process: tests that use its
// files carry the CTest resource lock "orvalis_ssh_account".
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/pg_test_db.h"
#include "support/temp_dir.h"

namespace orvalis::testing {

struct SshAccount {
  std::string user;
  std::string password;
  std::filesystem::path home;
};

// The account from the environment, or nullopt.
std::optional<SshAccount> ssh_test_account();

#define ORVALIS_REQUIRE_SSH()                                                                \
  do {                                                                                       \
    if (!::orvalis::testing::ssh_test_account()) {                                           \
      if (::orvalis::testing::servers_required()) {                                          \
        FAIL() << "ORVALIS_REQUIRE_SERVERS is set but ORVALIS_TEST_SSH_USER is missing";     \
      }                                                                                      \
      GTEST_SKIP() << "no SSH test account (ORVALIS_TEST_SSH_USER unset; run scripts/test)"; \
    }                                                                                        \
  } while (0)

class SshTestServer {
 public:
  // Starts sshd for `account` and waits until it accepts connections.
  // Throws std::runtime_error (with sshd's log) when it does not start.
  explicit SshTestServer(SshAccount account);
  ~SshTestServer();
  SshTestServer(const SshTestServer&) = delete;
  SshTestServer& operator=(const SshTestServer&) = delete;

  int port() const { return port_; }
  const SshAccount& account() const { return account_; }

  // Stops the server and starts it again on the same port with a newly
  // generated host key: the same address now presents another key.
  void restart_with_new_key();

  // Files of the account's home (paths relative to it): written as the
  // account's owner, parents created; read back; removed.
  void write_home_file(const std::filesystem::path& relative, const std::string& content) const;
  std::optional<std::string> read_home_file(const std::filesystem::path& relative) const;
  void remove_home_file(const std::filesystem::path& relative) const;

 private:
  void generate_host_key();
  void start();
  void stop();

  SshAccount account_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A loopback TCP port that completes the TCP handshake (the kernel's
// backlog) and never says anything: an SSH client waits for a banner that
// never comes.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port on which nothing listens (connections are refused).
int closed_port();

}  // namespace orvalis::testing
