// How far a migration has got, for the administrator watching it: a bar
// redrawn in place on a terminal, plain lines otherwise (a log file, a
// pipe), so that a redirected output holds no control characters.
//
// One stage at a time: begin, any number of advance, end. Not thread-safe;
// `out` must outlive the reporter.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace orvalis {

class MigrationProgress {
 public:
  // `terminal`: draw the bar (true when `out` is a terminal).
  MigrationProgress(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}

  // A stage of `total` items (rows, files) starts.
  void begin(std::string_view etapa, std::int64_t total);
  // `hechos` of the stage's items are done (a running total, not a step).
  void advance(std::int64_t hechos);
  // The stage is over: the bar is completed and its line ended.
  void end();

 private:
  void draw();

  std::ostream& out_;
  bool terminal_;
  std::string etapa_;
  std::int64_t total_ = 0;
  std::int64_t hechos_ = 0;
  int mostrado_ = -1;  // the last tenth (plain lines) or column (bar) shown
};

}  // namespace orvalis
