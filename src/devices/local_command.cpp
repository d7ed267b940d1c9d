/*
 * Spawns a child with its output and error joined on one pipe, then collects what arrives until
 * the pipe ends or the deadline passes. The order matters: the parent drops its write end before
 * reading, and the child is reaped only after reading stops, killed first on a time-out. Start
 * failures leave as exceptions, except for an absent program, which is an ordinary outcome.
 */
#include "devices/local_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace orvalis {

namespace {

[[noreturn]] void throw_errno(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

}  // namespace

CommandOutcome run_local_command(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds limit) {
  Pipe out;
  int fds[2];
  // Close-on-exec keeps both ends out of children that other threads spawn meanwhile; the copies
  // that dup2 puts on 1 and 2 lose the flag and so survive exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
  out.read = fds[0];
  out.write = fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, out.write, 2);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == ENOENT) return {CommandOutcome::Kind::kNotFound, 127, {}};
  if (rc != 0) throw_errno(rc, "posix_spawnp");
  ::close(out.write);
  // Reading meets the end of the stream only once the parent's own write end is closed too; -1
  // keeps the destructor from closing that number again, when another thread may already hold it.
  out.write = -1;

  CommandOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  char buffer[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast truncates, so 0.4 ms left counts as zero and ends the loop.
    if (left <= std::chrono::milliseconds::zero()) {
      timed_out = true;
      break;
    }
    pollfd p{out.read, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;  // the loop sees the deadline
    const ssize_t n = ::read(out.read, buffer, sizeof buffer);
    if (n > 0) {
      outcome.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;  // every writer closed: the program ended (or handed the pipe on)
    }
  }
  // The child is not reaped yet, so its pid cannot have passed to another process.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    outcome.kind = CommandOutcome::Kind::kTimedOut;
    outcome.exit_status = 128 + SIGKILL;
  } else if (WIFEXITED(status)) {
    outcome.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child ended by SIGTERM (15) gives 143, and kind stays kExited.
    outcome.exit_status = 128 + WTERMSIG(status);
  }
  return outcome;
}

}  // namespace orvalis
