/*
 * Starts the server program with its standard output connected to a pipe, reads that output line
 * by line, and ends the process by signal. The constructor spawns it, read_port() then finds the
 * address it printed, and stop_with() or kill9() reaps it. pid_ is positive only while there is a
 * child to reap.
 */
#include "support/server_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <vector>

namespace orvalis::testing {

ServerProcess::ServerProcess(const std::filesystem::path& exe, const std::filesystem::path& data,
                             const std::string& secret_key) {
  int fds[2];
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // This is the child's whole environment; nothing is inherited from the test process.
  std::vector<std::string> env_text = {"ORVALIS_DATA_DIR=" + data.string(),
                                       "SECRET_KEY=" + secret_key, "HOME=" + data.string(),
                                       "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  // Port 0 lets the system pick a free port, which read_port() learns from the output.
  std::vector<std::string> args_text = {exe.string(), "--host", "127.0.0.1", "--port", "0"};
  std::vector<char*> args;
  for (auto& a : args_text) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, args.data(), env.data()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // With this write end left open, reading would never reach the end of output.
  close(fds[1]);
  out_ = fdopen(fds[0], "r");
}

ServerProcess::~ServerProcess() {
  kill9();
  if (out_) fclose(out_);
}

// The newline is kept, so a blank line is "\n" and differs from the end of output. Lines over 511
// characters arrive in pieces.
std::string ServerProcess::line() {
  char buf[512];
  if (!out_ || !fgets(buf, sizeof buf, out_)) return {};
  return buf;
}

int ServerProcess::read_port() {
  const std::regex address(R"(http://127\.0\.0\.1:(\d+)/)");
  std::smatch m;
  for (int i = 0; i < 20; ++i) {
    const std::string text = line();
    if (text.empty()) return 0;
    if (std::regex_search(text, m, address)) return std::stoi(m[1]);
  }
  return 0;
}

int ServerProcess::stop_with(int sig) {
  ::kill(pid_, sig);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A child killed by the signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ServerProcess::kill9() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Makes a second call, or the destructor, do nothing instead of signalling a process id that may
  // be reused.
  pid_ = -1;
}

}  // namespace orvalis::testing
