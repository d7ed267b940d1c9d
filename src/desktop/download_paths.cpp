/*
 * Turns a page's suggested name into an empty file for the download to fill. reserve_download_path
 * cleans the name, then tries numbered variants until one can be created. The file system settles
 * races between simultaneous callers, so no lock or shared state is kept here.
 */
#include "desktop/download_paths.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvalis::desktop {
namespace {

// Far beyond any real folder; it only keeps a broken file system from
// looping for ever.
constexpr int kMaxCandidates = 10000;

}  // namespace

std::filesystem::path user_download_dir() {
  return download_dir_from(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), g_get_home_dir());
}

std::filesystem::path download_dir_from(const char* xdg_download_dir,
                                        const std::filesystem::path& home_dir) {
  if (xdg_download_dir != nullptr && *xdg_download_dir != '\0') return xdg_download_dir;
  return home_dir / "Downloads";
}

std::string safe_download_name(std::string_view suggested) {
  const auto separator = suggested.find_last_of("/\\");
  if (separator != std::string_view::npos) suggested.remove_prefix(separator + 1);
  std::string name(suggested);
  for (char& c : name) {
    // Where char is signed, the bytes of a UTF-8 "ñ" are negative; without the cast they would
    // count as below 0x20 and be replaced.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  }
  if (name.empty() || name == "." || name == "..") return std::string(kFallbackDownloadName);
  return name;
}

std::string numbered_download_name(const std::string& name, int n) {
  if (n == 0) return name;
  // A leading dot starts a hidden name, not an extension (".bashrc").
  auto dot = name.rfind('.');
  // With dot at the end the extension is empty: "README" gives "README (1)", while "a.tar.gz"
  // splits at its last dot into "a.tar (1).gz".
  if (dot == std::string::npos || dot == 0) dot = name.size();
  return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

ReservedDownload reserve_download_path(const std::filesystem::path& dir,
                                       std::string_view suggested) {
  ReservedDownload result;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    result.error = ec.message();
    return result;
  }
  const std::string name = safe_download_name(suggested);
  for (int n = 0; n < kMaxCandidates; ++n) {
    std::filesystem::path candidate = dir / numbered_download_name(name, n);
    // O_EXCL makes the existence test and the creation one step, so two callers cannot both get
    // the same name.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      result.ok = true;
      result.path = std::move(candidate);
      return result;
    }
    // Only a taken name moves on to the next number; other errors, such as a denied folder, end
    // the search at once.
    if (errno != EEXIST) {
      result.error = std::error_code(errno, std::generic_category()).message();
      return result;
    }
  }
  result.error = std::make_error_code(std::errc::file_exists).message();
  return result;
}

}  // namespace orvalis::desktop
