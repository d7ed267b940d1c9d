// The local settings file `settings.json` in the data directory:
// installation-wide options that depend neither on the signed-in user nor on
// the database backend.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace orvalis {

class SettingsStore {
 public:
  // The file is `data_dir/settings.json`; nothing is read or written here.
  explicit SettingsStore(std::filesystem::path data_dir);

  // The six known keys with their defaults (a JSON object).
  static const nlohmann::json& defaults();

  // The value the file holds under `key`; else the key's default; else null.
  // Reads the file afresh on every call. Never throws for a missing, damaged
  // or unreadable file (it reads as the defaults).
  nlohmann::json get(const std::string& key) const;

  // The defaults overlaid with the file's object (extra keys kept).
  nlohmann::json load() const;

  // Stores `value` under `key` and rewrites the whole file (JSON indented by
  // 2 spaces, non-ASCII written as UTF-8 as is). Writes in this object are
  // serialised by a mutex; on disk the new content goes to a temporary file
  // in the same folder that is then renamed over `settings.json`, so a crash
  // never leaves half a file. Concurrent writers in other processes (or other
  // SettingsStore objects) do not corrupt the file, but the last rename wins.
  // Throws std::filesystem::filesystem_error when writing fails; the old file
  // is then left as it was.
  void set(const std::string& key, const nlohmann::json& value);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::mutex write_mutex_;
};

}  // namespace orvalis
