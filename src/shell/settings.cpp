#include "shell/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "shell/text_util.h"

namespace orvalis {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& p) {
  throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}

// Writes `content` to a fresh temporary file beside `target`, flushes it to
// disk and renames it over `target`.
void write_atomically(const fs::path& target, const std::string& content) {
  // mkstemp makes a unique name (mode 600: the file stays private to the owner).
  std::string tmp_name = target.string() + ".tmp.XXXXXX";
  const int fd = ::mkstemp(tmp_name.data());
  const fs::path tmp = tmp_name;
  if (fd < 0) throw_errno("no se pudo crear el archivo temporal de ajustes", tmp);
  std::size_t off = 0;
  while (off < content.size()) {
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = errno ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      errno = saved;
      throw_errno("no se pudo escribir el archivo de ajustes", tmp);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    throw_errno("no se pudo escribir el archivo de ajustes", tmp);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    throw_errno("no se pudo reemplazar el archivo de ajustes", target);
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  const int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

SettingsStore::SettingsStore(fs::path data_dir) : path_(std::move(data_dir) / "settings.json") {}

const nlohmann::json& SettingsStore::defaults() {
  static const nlohmann::json kDefaults = {
      {"backup_secondary_dir", ""},     {"cloud_backup_enabled", false},
      {"cloud_backup_last_status", ""}, {"cloud_backup_last_at", ""},
      {"cloud_backup_last_error", ""},  {"primary_clinica_id", ""},
  };
  return kDefaults;
}

nlohmann::json SettingsStore::load() const {
  nlohmann::json result = defaults();
  const auto text = read_whole_file(path_);
  if (!text) return result;
  nlohmann::json file = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!file.is_object()) return result;  // damaged (discarded) or not an object
  for (auto& [k, v] : file.items()) result[k] = std::move(v);
  return result;
}

nlohmann::json SettingsStore::get(const std::string& key) const {
  const nlohmann::json all = load();
  const auto it = all.find(key);
  return it == all.end() ? nlohmann::json() : *it;
}

void SettingsStore::set(const std::string& key, const nlohmann::json& value) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  nlohmann::json all = load();
  all[key] = value;
  // Invalid UTF-8 in a text value is replaced (U+FFFD) rather than failing
  // the whole write.
  std::string text =
      all.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
  write_atomically(path_, text);
}

}  // namespace orvalis
