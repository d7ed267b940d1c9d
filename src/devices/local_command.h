// Runs a program of this machine with an argument list (never through a
// shell), with a time limit, capturing its standard output and error.
//
// Thread safety: any number of commands may run at once from different
// threads; each call owns its child and pipes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace orvalis {

struct [[nodiscard]] CommandOutcome {
  enum class Kind {
    kExited,    // ran to its end; see exit_status
    kTimedOut,  // killed when the limit passed
    kNotFound,  // no such program on PATH
  };
  Kind kind = Kind::kExited;
  int exit_status = 0;  // the exit code, or 128 + signal for a killed program
  std::string output;   // standard output and error, interleaved as written
};

// Runs argv[0] (looked up on PATH) with argv[1..]. The child gets no
// standard input and is killed (SIGKILL) once `limit` passes. Throws
// std::system_error when the program cannot be started for any reason but
// its absence (no pipes, no processes left).
CommandOutcome run_local_command(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds limit);

}  // namespace orvalis
