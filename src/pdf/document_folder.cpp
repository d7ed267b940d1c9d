/*
 * Writes finished documents as new files into one private folder and clears out old ones. A write
 * opens the folder and checks it through its descriptor, claims a free name with exclusive
 * creation relative to that descriptor, writes the bytes and closes the file. A failure on the way
 * becomes a DocumentWriteError carrying a Spanish reason, and a file already created is unlinked
 * first. Clearing reports no errors: it skips what it cannot handle and counts what it removed.
 * The object holds just the path, so the folder is opened and checked anew for every write.
 */
#include "pdf/document_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace orvalis::pdf {
namespace {

// Bounds the search for a free name, so the last one tried ends in "_10000"; after that the EEXIST
// text of reason() is reported.
constexpr int kMaxAttempts = 10000;

// The system's reason in Spanish for the usual causes; the system's own
// text otherwise.
std::string reason(int err) {
  switch (err) {
    case ENOSPC:
      return "no queda espacio en el disco";
    case EDQUOT:
      return "se agotó la cuota de disco";
    case EACCES:
    case EPERM:
      return "permiso denegado";
    case EROFS:
      return "el disco es de solo lectura";
    case ENOENT:
    case ENOTDIR:
      return "la carpeta no existe";
    case EEXIST:
      return "ya existen demasiados archivos con ese nombre";
    default:
      return std::generic_category().message(err);
  }
}

// A file descriptor closed on destruction.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source is left at -1, so a descriptor has one owner and is closed once.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; returns false when close reported an error.
  bool close() {
    // Ownership is given up before closing, so the destructor does not close the same number
    // again, even when close fails.
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Opens the folder, making it first when missing, and checks that it is
// private to this user. Opening with O_NOFOLLOW and checking the open
// descriptor leaves no gap between the check and the use.
Fd open_private_folder(const std::filesystem::path& path) {
  std::error_code ec;
  // An error here is not checked, because the mkdir below then fails and reports the reason.
  std::filesystem::create_directories(path.parent_path(), ec);
  // EEXIST is accepted since the folder normally remains from earlier writes; whether it really is
  // a folder, and whose, is settled on the open descriptor.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw DocumentWriteError("no se pudo crear la carpeta temporal de documentos: " +
                             reason(errno));
  }
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    throw DocumentWriteError("no se pudo abrir la carpeta temporal de documentos: " +
                             reason(errno));
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) {
    throw DocumentWriteError("la carpeta temporal de documentos (" + path.string() +
                             ") pertenece a otro usuario");
  }
  // Any group or other bit counts: mode 0755 & 077 gives 055, so the folder is closed to 0700
  // before use.
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) {
    throw DocumentWriteError("la carpeta temporal de documentos (" + path.string() +
                             ") está abierta a otros usuarios");
  }
  return dir;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

DocumentFolder::DocumentFolder(std::filesystem::path path) : path_(std::move(path)) {}

std::filesystem::path DocumentFolder::default_path() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  // A TMPDIR that names no folder must not stop start-up.
  if (ec) tmp = "/tmp";
  return tmp / "orvalis_pdfs";
}

std::filesystem::path DocumentFolder::write_new(std::string_view stem, std::string_view extension,
                                                std::string_view bytes) const {
  Fd dir = open_private_folder(path_);
  std::string name;
  int fd = -1;
  int open_errno = 0;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    name.assign(stem);
    if (attempt > 1) name += "_" + std::to_string(attempt);
    name.append(extension);
    // O_EXCL makes the test for a free name and its claim one step. For "x" and ".pdf" the names
    // tried are x.pdf, x_2.pdf, x_3.pdf. Opening relative to `dir` keeps the file in the folder
    // that was checked, even if the path is changed meanwhile.
    fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
    open_errno = errno;
    // Another name helps only when this one is taken; other errors end the search at once.
    if (fd >= 0 || open_errno != EEXIST) break;
  }
  if (fd < 0) {
    throw DocumentWriteError("no se pudo crear el documento en la carpeta temporal: " +
                             reason(open_errno));
  }
  Fd file(fd);
  const bool written = write_all(file.get(), bytes);
  const int write_errno = errno;
  // close can report a write error that write did not, so the file counts as written only after it
  // succeeds.
  if (!written || !file.close()) {
    // The cause is saved before unlinkat, which may overwrite errno.
    const int err = written ? errno : write_errno;
    ::unlinkat(dir.get(), name.c_str(), 0);
    throw DocumentWriteError("no se pudo escribir el documento en la carpeta temporal: " +
                             reason(err));
  }
  return path_ / name;
}

std::size_t DocumentFolder::remove_older_than(std::chrono::seconds age) const {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path_, ec);
  if (ec || !std::filesystem::is_directory(st)) return 0;
  const auto limit = std::filesystem::file_time_type::clock::now() - age;
  std::size_t removed = 0;
  for (std::filesystem::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    // is_regular_file follows links, hence the separate link test.
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const auto written = it->last_write_time(entry_ec);
    // `entry_ec` concerns one file and just skips it, while an error in `ec` ends the walk.
    if (entry_ec || written >= limit) continue;
    if (std::filesystem::remove(it->path(), entry_ec)) ++removed;
  }
  return removed;
}

std::string file_name_part(std::string_view name, std::size_t max_bytes) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    // Bytes of UTF-8 letters are 0x80 or more and may be negative as plain char, which would make
    // them look like control characters.
    const auto u = static_cast<unsigned char>(c);
    const bool forbidden = u < 0x20 || u == 0x7F || c == ' ' || c == '/' || c == '\\' || c == '<' ||
                           c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*';
    out.push_back(forbidden ? '_' : c);
  }
  // Replacement is byte for byte, so the length is still that of `name`. With "añb" (61 C3 B1 62)
  // and a limit of 2, byte 2 is B1, a continuation byte, so the cut moves back to 1 and "a"
  // remains.
  if (out.size() > max_bytes) {
    std::size_t cut = max_bytes;
    // Back to the start of a UTF-8 character.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

}  // namespace orvalis::pdf
