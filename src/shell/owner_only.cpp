/*
 * Restricts new files through the umask and existing ones by walking the tree, ignoring errors on
 * single entries.
 */
#include "shell/owner_only.h"

#include <sys/stat.h>

#include <system_error>

namespace orvalis {
namespace {

namespace fs = std::filesystem;

void tighten(const fs::path& path) {
  std::error_code ec;
  // Reads the link itself, not its target, so the next line can skip links.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || fs::is_symlink(status)) return;
  const fs::perms open_to_others = fs::perms::group_all | fs::perms::others_all;
  // Mode 0644 continues and becomes 0600; 0700 needs no change.
  if ((status.permissions() & open_to_others) == fs::perms::none) return;
  fs::permissions(path, open_to_others, fs::perm_options::remove | fs::perm_options::nofollow, ec);
}

}  // namespace

void create_files_owner_only() { ::umask(077); }

void tighten_data_dir(const fs::path& data_dir) {
  // The iterator yields only entries beneath the folder, not the folder itself.
  tighten(data_dir);
  std::error_code ec;
  for (fs::recursive_directory_iterator
           it(data_dir, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    tighten(it->path());
  }
}

}  // namespace orvalis
