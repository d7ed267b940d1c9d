/*
 * Keeps drill results as one JSON object keyed by backup file name, rewritten whole by each
 * record(). A write first loads what results() can read, lays the new entries over it, drops names
 * whose backup is gone, and swaps the finished file in. Nothing is cached in memory, so the file
 * is the state the two calls share.
 */
#include "backups/drill_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "shell/text_util.h"

namespace orvalis {
namespace fs = std::filesystem;
using nlohmann::json;

// path_ is built from the member, as the parameter has been moved from; this needs backup_dir_
// declared before path_.
DrillLog::DrillLog(fs::path backup_dir)
    : backup_dir_(std::move(backup_dir)), path_(backup_dir_ / "simulacros.json") {}

std::map<std::string, DrillResult> DrillLog::results() const {
  std::map<std::string, DrillResult> out;
  const auto text = read_whole_file(path_);
  if (!text) return out;
  // With exceptions off, malformed JSON yields a discarded value, which is not an object, so the
  // result is empty.
  const json doc = json::parse(*text, nullptr, false);
  if (!doc.is_object()) return out;
  for (const auto& [name, v] : doc.items()) {
    if (!v.is_object()) continue;
    DrillResult r;
    r.ok = v.value("ok", false);
    r.detalle = v.value("detalle", "");
    r.fecha = v.value("fecha", "");
    out[name] = std::move(r);
  }
  return out;
}

void DrillLog::record(const std::map<std::string, DrillResult>& by_filename) {
  auto all = results();
  for (const auto& [name, r] : by_filename) all[name] = r;
  json doc = json::object();
  for (const auto& [name, r] : all) {
    std::error_code ec;
    if (!fs::exists(backup_dir_ / name, ec)) continue;
    doc[name] = {{"ok", r.ok}, {"detalle", r.detalle}, {"fecha", r.fecha}};
  }
  const std::string content = doc.dump(2);
  // A new file renamed over the old one: readers never see half of it.
  std::string tmp = path_.string() + ".tmp.XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) throw std::runtime_error(std::string("simulacros.json: ") + std::strerror(errno));
  std::size_t off = 0;
  bool ok = true;
  while (off < content.size()) {
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // Flushing before the rename keeps a crash from leaving the final name on a file without its
  // contents.
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    throw std::runtime_error("no se pudo escribir simulacros.json: " + why);
  }
}

}  // namespace orvalis
