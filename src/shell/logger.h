// The program's log: whole lines to one stream (standard output in the
// program, a string stream in tests).
//
// Every line is written and flushed under one lock, so lines from request
// threads and the backup thread never interleave. Lines carry no secrets:
// callers never pass passwords, hashes, keys or tokens. The App owns one
// Logger and hands out references; `out` must outlive it.
#pragma once

#include <mutex>
#include <ostream>
#include <string_view>

namespace orvalis {

class Logger {
 public:
  explicit Logger(std::ostream& out) : out_(out) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes `line` and a newline (the line itself carries none).
  void line(std::string_view line);
  // Writes the concatenation of `parts` as one line.
  template <typename... Parts>
  void line(std::string_view first, const Parts&... parts) {
    std::lock_guard<std::mutex> lock(mu_);
    out_ << first;
    ((out_ << parts), ...);
    out_ << '\n' << std::flush;
  }

 private:
  std::ostream& out_;
  std::mutex mu_;
};

}  // namespace orvalis
