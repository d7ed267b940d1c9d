// The real orvalis-server program in a process of its own, for the tests of
// the program itself (start-up, signals, a kill in the middle of a write).
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace orvalis::testing {

class ServerProcess {
 public:
  // Starts `exe` on 127.0.0.1 on a free port, with `data` as its data and
  // home folder and `secret_key` as SECRET_KEY; its standard output is read
  // through line(). started() is false when the program could not start.
  ServerProcess(const std::filesystem::path& exe, const std::filesystem::path& data,
                const std::string& secret_key);
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  // Kills the program (SIGKILL) if it still runs.
  ~ServerProcess();

  bool started() const { return pid_ > 0; }
  // The next line the program prints ("" at the end of its output).
  std::string line();
  // The port of the address line it prints at start-up (start-up warnings
  // may come first), or 0 when none comes within 20 lines.
  int read_port();
  // Sends `sig` and returns the exit status (-1 when it did not exit
  // normally).
  int stop_with(int sig);
  // SIGKILL, and waits for the end.
  void kill9();

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace orvalis::testing
