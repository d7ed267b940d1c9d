// The results of the restore drill: for every backup file that was checked,
// whether it passed, what failed and when. Kept in `simulacros.json` in the
// backup folder (not a backup name, so listing and retention ignore it).
//
// Thread safety: record() is called by the sweep, which runs one at a time
// (SweepGate); results() may run at the same time from any thread and sees
// the file before or after a write, never half of it.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace orvalis {

struct DrillResult {
  bool ok = false;
  std::string detalle;  // what failed; empty when it passed
  std::string fecha;    // local time of the check, "YYYY-MM-DD HH:MM:SS"
};

class DrillLog {
 public:
  explicit DrillLog(std::filesystem::path backup_dir);

  // Adds the results of one sweep and forgets files that no longer exist.
  // Throws std::runtime_error when the file cannot be written.
  void record(const std::map<std::string, DrillResult>& by_filename);

  // Every recorded result by file name; empty when the file is missing or
  // unreadable. Never throws.
  std::map<std::string, DrillResult> results() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path backup_dir_;
  std::filesystem::path path_;
};

}  // namespace orvalis
