// Names of the clinics' own SQLite files: <DATA_DIR>/data/tenant_<id>.db.
//
// The clinic identifier is sanitised by keeping, in order, every character
// that is a letter or a digit of any script, "_" or "-", and dropping every
// other one (also invalid UTF-8 and NUL). The result can hold no "/", "." or
// other separator, so no identifier reaches a file outside data/.
//
// Letters and digits are classified by the C library's wide-character tables
// of the C.UTF-8 locale (glibc carries the full Unicode classes there); the
// UTF-8 decoding is our own. Thread-safe after construction.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvalis {

class TenantFiles {
 public:
  // Throws std::runtime_error when no UTF-8 C locale is installed (Debian
  // always has C.UTF-8), so names never silently depend on the machine.
  explicit TenantFiles(std::filesystem::path data_dir);
  ~TenantFiles();
  TenantFiles(const TenantFiles&) = delete;
  TenantFiles& operator=(const TenantFiles&) = delete;

  // The identifier with every character but letters, digits, "_" and "-"
  // removed; may be empty.
  std::string sanitize(std::string_view clinica_id) const;
  // The data/ sub-folder of the data directory.
  std::filesystem::path folder() const { return data_dir_ / "data"; }
  // folder() / ("tenant_" + sanitize(id) + ".db").
  std::filesystem::path path_for(std::string_view clinica_id) const;

 private:
  std::filesystem::path data_dir_;
  void* locale_;  // locale_t, kept opaque to spare includers <locale.h>
};

}  // namespace orvalis
