// A fresh empty folder under the system's temporary folder, removed with
// everything in it on destruction. Throws std::runtime_error when none can
// be made.
#pragma once

#include <filesystem>
#include <string>

namespace orvalis::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace orvalis::testing
