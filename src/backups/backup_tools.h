// The outside programs of the backups (pg_dump, psql): finding them, handing
// them a connection string without its password, and running them directly
// (no shell) with a time limit.
//
// Thread-safe: every function works on its arguments only.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvalis {

// `name` as a program: a name with a "/" must be an executable regular
// file; a bare name is searched in the folders of PATH. nullopt when
// nothing executable is found.
std::optional<std::filesystem::path> find_program(std::string_view name);

// The configured tool (PG_DUMP_PATH, PSQL_PATH), else the plain `fallback`
// name (pg_dump, psql), looked up with find_program.
std::optional<std::filesystem::path> find_tool(std::string_view configured,
                                               std::string_view fallback);

// A libpq connection string (URI or key=value) split for a child program:
// `conninfo` carries every parameter but the password, as a key=value string
// (values quoted); `password` is the password, percent-decoded when the
// input was a URI. nullopt when libpq cannot read the string; `error` then
// says so without repeating the string (which would show the password).
struct SplitDsn {
  std::string conninfo;
  std::optional<std::string> password;
};
std::optional<SplitDsn> split_dsn_password(const std::string& dsn, std::string* error);

// `conninfo` (key=value) sent to `host` and `port` instead of its own (a
// later keyword wins in libpq); an empty one keeps the string's value.
std::string with_endpoint(std::string conninfo, std::string_view host, std::string_view port);

struct ProgramRun {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program's own name
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::chrono::seconds time_limit{3600};
  // Checked about every 100 ms: when it becomes true the program is killed.
  const std::atomic<bool>* stop = nullptr;
};

struct ProgramResult {
  bool started = false;    // false: the program could not be started
  bool timed_out = false;  // killed after time_limit
  bool stopped = false;    // killed because `stop` became true
  int exit_status = -1;    // the exit status when it exited by itself
  std::string out;         // standard output, as text
  std::string err;         // standard error (or why it could not start)

  bool succeeded() const { return started && !timed_out && !stopped && exit_status == 0; }
};

// Runs the program with its standard input at /dev/null and both outputs
// captured, and waits for it (or for the limit, or the stop flag, then kills
// it with SIGKILL and reaps it). Never throws for the program's own failure.
ProgramResult run_program(const ProgramRun& run);

// The detail text of a failed run: error output, else standard output, else
// "sin detalle", trimmed; "tiempo límite de N s agotado" / "interrumpido"
// when it was killed.
std::string program_failure_detail(const ProgramResult& result, const ProgramRun& run);

}  // namespace orvalis
