/*
 * Finds an outside program, prepares a connection string for it and runs it as a child process
 * with captured output. A caller looks up the tool, splits the password off the connection string,
 * may redirect the endpoint, and passes the pieces to run_program in a ProgramRun. The run ends
 * when both output pipes close, the time limit passes or the stop flag is set, and the child is
 * reaped in each case. program_failure_detail then turns an unsuccessful result into a short text.
 */
#include "backups/backup_tools.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shell/text_util.h"

extern char** environ;

namespace orvalis {
namespace fs = std::filesystem;

namespace {

// Folders usually carry the execute bit too, so the regular-file test is needed beside access.
bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// A key=value value in single quotes, with \ and ' escaped as libpq reads them.
std::string quote_conninfo_value(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    // Without the backslash a quote would end the value early: it's becomes 'it\'s'.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// Owns both ends of a pipe, with -1 marking a closed one, so closing twice is harmless and the
// destructor covers early returns.
class Pipe {
 public:
  Pipe() {
    // Close-on-exec keeps these descriptors out of other children. A stray copy of a write end
    // would hold off end-of-file for the reader.
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Reads what is there; false once the pipe is closed on the other side.
bool drain(int fd, std::string& into) {
  char buf[8192];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    // Children's chatter is bounded so a runaway program cannot fill memory.
    if (into.size() < (1u << 20)) into.append(buf, static_cast<std::size_t>(n));
    // Output beyond the bound is still read and dropped, because a full pipe would block the
    // program.
    return true;
  }
  // Zero bytes means end of file. An interrupted read keeps the pipe open for another try.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

std::optional<fs::path> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    fs::path p(name);
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  const char* path_env = std::getenv("PATH");
  const std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The <= lets an empty last entry be tried: for "/bin:" the second turn starts at 5, the length,
  // and an empty entry means the current folder.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / std::string(name);
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> find_tool(std::string_view configured, std::string_view fallback) {
  // A blank setting finds nothing, and neither does a path that is not executable; both lead to
  // the fallback name.
  if (auto p = find_program(strip(configured))) return p;
  return find_program(fallback);
}

std::optional<SplitDsn> split_dsn_password(const std::string& dsn, std::string* error) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (opts == nullptr) {
    // libpq's own text can quote the string, password and all.
    if (error) *error = "la cadena de conexión no es válida";
    if (err) PQfreemem(err);
    return std::nullopt;
  }
  SplitDsn out;
  // The option array ends at a null keyword, and parameters the string does not give have a null
  // value.
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string_view key = o->keyword;
    if (key == "password") {
      // An empty password counts as none, so the caller sets no PGPASSWORD for it.
      if (*o->val != '\0') out.password = o->val;
      continue;
    }
    if (!out.conninfo.empty()) out.conninfo += ' ';
    out.conninfo += std::string(key) + "=" + quote_conninfo_value(o->val);
  }
  PQconninfoFree(opts);
  return out;
}

std::string with_endpoint(std::string conninfo, std::string_view host, std::string_view port) {
  // Appended after the existing parameters, since the last host is the one that takes effect:
  // host='a' host='b' goes to b.
  if (!host.empty()) conninfo += " host=" + quote_conninfo_value(std::string(host));
  if (!port.empty()) conninfo += " port=" + quote_conninfo_value(std::string(port));
  return conninfo;
}

ProgramResult run_program(const ProgramRun& run) {
  ProgramResult result;
  Pipe out_pipe, err_pipe;
  if (!out_pipe.ok() || !err_pipe.ok()) {
    result.err = std::string("no se pudo crear una tubería: ") + std::strerror(errno);
    return result;
  }

  std::vector<std::string> env_strings;
  // Inherited entries that run.env sets again are left out, so the child does not see the same
  // name twice.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    bool replaced = false;
    for (const auto& [k, v] : run.env) {
      // The test for '=' right after the key demands the whole name: PGPASS does not match an
      // entry PGPASSWORD=x.
      if (entry.size() > k.size() && entry.starts_with(k) && entry[k.size()] == '=') {
        replaced = true;
      }
    }
    if (!replaced) env_strings.emplace_back(entry);
  }
  for (const auto& [k, v] : run.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once the string vector is complete, because growing it could move the
  // characters they point to.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string program = run.program.string();
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves descriptors 1 and 2 without close-on-exec, so they survive into the program while
  // the original pipe ends do not.
  posix_spawn_file_actions_adddup2(&actions, out_pipe.write_end(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe.write_end(), 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The password lived in envp; it is not kept past the start.
  for (auto& s : env_strings) std::fill(s.begin(), s.end(), '\0');
  // posix_spawn returns its error code directly, hence strerror(rc) and not errno.
  if (rc != 0) {
    result.err = "no se pudo ejecutar " + program + ": " + std::strerror(rc);
    return result;
  }
  result.started = true;
  // The parent's write ends must go, or the reads below would never reach end of file.
  out_pipe.close_write();
  err_pipe.close_write();

  const auto deadline = std::chrono::steady_clock::now() + run.time_limit;
  bool out_open = true, err_open = true;
  bool killed = false;
  // Both pipes are served together: reading one to its end first could leave the program blocked
  // on the other.
  while (out_open || err_open) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out_pipe.read_end(), POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe.read_end(), POLLIN, 0};
    // The 100 ms timeout brings the loop round to the stop flag and the deadline even when the
    // program is silent.
    const int ready = ::poll(fds, n, 100);
    if (ready > 0) {
      for (nfds_t i = 0; i < n; ++i) {
        // A hang-up can arrive without POLLIN, so whatever event is set leads to drain, which then
        // sees the end of file.
        if (fds[i].revents == 0) continue;
        const bool is_out = fds[i].fd == out_pipe.read_end();
        if (!drain(fds[i].fd, is_out ? result.out : result.err)) {
          (is_out ? out_open : err_open) = false;
        }
      }
    }
    if (killed) continue;
    // Tested before the deadline, so when both apply the run is reported as stopped.
    if (run.stop != nullptr && run.stop->load()) {
      result.stopped = killed = true;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = killed = true;
    }
    // A killed program's own children may hold the pipes open: stop
    // reading once the program is gone.
    if (killed) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  int status = 0;
  // Reaps the child so no zombie remains, retrying when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // After a kill exit_status stays -1, and timed_out or stopped tells why.
  if (!killed) {
    if (WIFEXITED(status)) {
      result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      // Follows the shell's convention: a program ended by signal 11 gives 139, which never passes
      // for success.
      result.exit_status = 128 + WTERMSIG(status);
    }
  }
  return result;
}

std::string program_failure_detail(const ProgramResult& result, const ProgramRun& run) {
  // The kill reasons come first, because partial output from a killed program would hide why it
  // ended.
  if (result.timed_out) {
    return "tiempo límite de " + std::to_string(run.time_limit.count()) + " s agotado";
  }
  if (result.stopped) return "interrumpido";
  std::string detail = strip(result.err);
  if (detail.empty()) detail = strip(result.out);
  if (detail.empty()) detail = "sin detalle";
  return detail;
}

}  // namespace orvalis
