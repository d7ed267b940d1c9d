#include "faults/own_pg_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/pg_test_db.h"

extern char** environ;

namespace orvalis::testing {
namespace {

namespace fs = std::filesystem;

const std::string kBin = "/usr/lib/postgresql/15/bin/";

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Runs `args` (as `postgres` when this process is root) from /tmp, with its
// output in `log`; true on exit status 0.
bool run(std::vector<std::string> args, const fs::path& log) {
  if (::geteuid() == 0) args.insert(args.begin(), {"runuser", "-u", "postgres", "--"});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, "/tmp");
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

OwnPgServer::OwnPgServer() : port_(free_port()) {
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  if (::geteuid() == 0) {
    if (const passwd* pg = ::getpwnam("postgres")) {
      for (const fs::path& p : {dir_.path(), data}) {
        if (::chown(p.c_str(), pg->pw_uid, pg->pw_gid) != 0) {
          throw std::runtime_error("no se pudo ceder " + p.string() + " a postgres");
        }
      }
    }
  }
  fs::permissions(data, fs::perms::owner_all);
  const fs::path log = dir_.path() / "initdb.log";
  if (!run({kBin + "initdb", "-D", data.string(), "-U", "postgres", "--auth=trust",
            "--encoding=UTF8", "--locale=C.UTF-8", "--no-instructions"},
           log)) {
    throw std::runtime_error("initdb: " + text_of(log));
  }
  start();
  const std::string admin =
      "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres";
  pg_admin_query(admin, "CREATE ROLE orvalis LOGIN PASSWORD 'orvalis'");
  pg_admin_query(admin, "CREATE DATABASE orvalis_test OWNER orvalis");
}

OwnPgServer::~OwnPgServer() {
  try {
    stop();
  } catch (...) {
  }
}

void OwnPgServer::start() {
  const fs::path log = dir_.path() / "server.log";
  if (!run({kBin + "pg_ctl", "-D", (dir_.path() / "data").string(), "-l", log.string(), "-w", "-t",
            "30", "-o",
            "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(port_) +
                " -c unix_socket_directories=" + dir_.path().string(),
            "start"},
           dir_.path() / "pg_ctl.log")) {
    throw std::runtime_error("pg_ctl start: " + text_of(log));
  }
  running_ = true;
}

void OwnPgServer::stop() {
  if (!running_) return;
  running_ = false;
  if (!run({kBin + "pg_ctl", "-D", (dir_.path() / "data").string(), "-m", "fast", "-w", "stop"},
           dir_.path() / "pg_ctl.log")) {
    throw std::runtime_error("pg_ctl stop: " + text_of(dir_.path() / "server.log"));
  }
}

std::string OwnPgServer::uri() const {
  return "postgresql://orvalis:orvalis@127.0.0.1:" + std::to_string(port_) + "/orvalis_test";
}

}  // namespace orvalis::testing
