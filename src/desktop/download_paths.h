// Where the desktop window saves what the pages send as downloads: the user's
// download folder, under the name the page suggests, made unique so that no
// existing file is ever overwritten.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvalis::desktop {

// Used when a page suggests no usable name.
inline constexpr std::string_view kFallbackDownloadName = "descarga";

// The user's download folder: the XDG download folder when the desktop
// session names one, else "Downloads" in the home folder. Reads the XDG
// user-dirs configuration once per process (GLib caches it). Thread-safe.
std::filesystem::path user_download_dir();

// The rule behind user_download_dir, given the two inputs: `xdg_download_dir`
// when not null or empty, else `home_dir`/Downloads.
std::filesystem::path download_dir_from(const char* xdg_download_dir,
                                        const std::filesystem::path& home_dir);

// The file name a suggested name may use: only its last path component (after
// the last '/' or '\'), with control characters replaced by '_'. Names that
// are empty, "." or ".." become kFallbackDownloadName. Never a path.
std::string safe_download_name(std::string_view suggested);

// The n-th candidate for `name`: n == 0 gives the name itself, n > 0 puts
// " (n)" before the extension: "informe.pdf" -> "informe (1).pdf".
std::string numbered_download_name(const std::string& name, int n);

struct ReservedDownload {
  bool ok = false;
  std::filesystem::path path;  // when ok: an empty file, created by this call
  std::string error;           // when not ok: the system's reason
};

// Creates `dir` when missing, then creates, exclusively, the first candidate
// of safe_download_name(suggested) that does not exist yet. The empty file
// holds the name so that simultaneous downloads never pick the same one; the
// caller writes the download over it (or removes it when the download fails).
// Fails, and creates nothing, when the folder cannot be made or written.
[[nodiscard]] ReservedDownload reserve_download_path(const std::filesystem::path& dir,
                                                     std::string_view suggested);

}  // namespace orvalis::desktop
