/*
 * Runs a real sshd as a child process for the tests. ssh_test_account() supplies the login; the
 * constructor then picks a port, makes a host key and calls start(), which writes the
 * configuration, forks sshd and polls until a connection succeeds. stop() ends and reaps the
 * child, and restart_with_new_key() repeats the key and start steps. port_ is set once and pid_ is
 * positive only while there is a child to stop, so both steps can run again on the same object.
 */
#include "support/ssh_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvalis::testing {

namespace {

// A variable set to an empty text counts as unset.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Binds a loopback socket to a free port; the caller owns the descriptor.
int bind_loopback(int& port) {
  // Close-on-exec keeps the descriptor out of the ssh-keygen and sshd children, which would
  // otherwise hold the socket open after the test closes it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname() below reads back which one it took.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind() failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Probes with a full TCP connect and closes at once; start() calls it repeatedly while sshd comes
// up.
bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Runs argv[0] without a shell, so paths with spaces need no quoting. Gives the program's exit
// code, 127 when execv fails, or -1 when a signal ended it.
int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the call; execv takes non-const char pointers
  // but does not write through them.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as an empty text, so the start failure message still forms
// when sshd wrote no log.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::optional<SshAccount> ssh_test_account() {
  const auto user = env("ORVALIS_TEST_SSH_USER");
  const auto password = env("ORVALIS_TEST_SSH_PASSWORD");
  if (!user || !password) return std::nullopt;
  // getpwnam returns shared static storage, so pw_dir is copied into the SshAccount before
  // anything else can call it. The home comes from the account database, not from HOME.
  const passwd* pw = ::getpwnam(user->c_str());
  if (pw == nullptr) return std::nullopt;
  return SshAccount{*user, *password, pw->pw_dir};
}

SshTestServer::SshTestServer(SshAccount account) : account_(std::move(account)) {
  // Chosen once per object: start() writes port_ into each configuration, which keeps the address
  // the same after a restart.
  const int fd = bind_loopback(port_);
  ::close(fd);  // sshd binds it next
  generate_host_key();
  start();
}

SshTestServer::~SshTestServer() { stop(); }

void SshTestServer::generate_host_key() {
  const auto key = dir_.path() / "host_key";
  // ssh-keygen asks before overwriting a key, so the old pair has to go first. Removing a file
  // that does not exist is no error, as on the first call.
  std::filesystem::remove(key);
  std::filesystem::remove(key.string() + ".pub");
  if (run_program({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()}) !=
      0) {
    throw std::runtime_error("ssh-keygen failed");
  }
}

void SshTestServer::start() {
  const auto config = dir_.path() / "sshd_config";
  {
    // The inner block closes the stream, so the whole configuration is on disk before sshd reads
    // it.
    std::ofstream out(config);
    out << "Port " << port_ << "\n"
        << "ListenAddress 127.0.0.1\n"
        << "HostKey " << (dir_.path() / "host_key").string() << "\n"
        << "PidFile " << (dir_.path() / "sshd.pid").string() << "\n"
        << "PasswordAuthentication yes\n"
        << "KbdInteractiveAuthentication no\n"
        << "PubkeyAuthentication no\n"
        << "UsePAM no\n"
        << "StrictModes no\n"
        << "AllowUsers " << account_.user << "\n"
        << "SetEnv PATH=" << (account_.home / "bin").string() << ":/usr/bin:/bin\n"
        << "MaxStartups 64\n"
        << "LogLevel VERBOSE\n";
  }
  const auto log = dir_.path() / "sshd.log";
  // Built before the fork, so the child only passes ready pointers to execl and allocates nothing.
  const std::string config_arg = config.string();
  const std::string log_arg = log.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    // -D: stays in the foreground as our child, so it can be stopped by pid.
    ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", config_arg.c_str(), "-E",
            log_arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts_connections(port_)) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while sshd runs and its pid once it has exited, so a
    // rejected configuration fails at once with the log instead of using up the ten seconds.
    if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > until) {
      pid_ = -1;
      throw std::runtime_error("sshd did not start: " + slurp(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void SshTestServer::stop() {
  // Guards kill(): a pid of -1 would signal every process it may reach, and 0 the test's own
  // process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Waiting for the exit reaps the child and frees the port before a restart binds it again.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void SshTestServer::restart_with_new_key() {
  stop();
  generate_host_key();
  start();
}

void SshTestServer::write_home_file(const std::filesystem::path& relative,
                                    const std::string& content) const {
  const passwd* pw = ::getpwnam(account_.user.c_str());
  if (pw == nullptr) throw std::runtime_error("no such account");
  const auto path = account_.home / relative;
  // Every folder between the home and the file belongs to the account, so
  // that sed -i can replace the file.
  std::filesystem::path folder = account_.home;
  // For ".config/app/x.txt" this makes and hands over ".config", then ".config/app"; a bare file
  // name skips the loop, and the home itself is left as it is.
  for (const auto& part : relative.parent_path()) {
    folder /= part;
    std::filesystem::create_directories(folder);
    (void)::chown(folder.c_str(), pw->pw_uid, pw->pw_gid);
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  (void)::chown(path.c_str(), pw->pw_uid, pw->pw_gid);
}

std::optional<std::string> SshTestServer::read_home_file(
    const std::filesystem::path& relative) const {
  const auto path = account_.home / relative;
  // Tells a missing file (nullopt) from an empty one (an empty text).
  if (!std::filesystem::exists(path)) return std::nullopt;
  return slurp(path);
}

void SshTestServer::remove_home_file(const std::filesystem::path& relative) const {
  std::filesystem::remove(account_.home / relative);
}

SilentPort::SilentPort() {
  fd_ = bind_loopback(port_);
  ::listen(fd_, 16);  // never accepted: the handshake completes, nothing is read or sent
}

SilentPort::~SilentPort() {
  if (fd_ >= 0) ::close(fd_);
}

int closed_port() {
  int port = 0;
  ::close(bind_loopback(port));
  return port;
}

}  // namespace orvalis::testing
