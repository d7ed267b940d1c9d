// The folder that generated documents are written to before they are sent:
// `orvalis_pdfs` in the system's temporary folder. A document's file is
// written whole under a name no other file has, sent, and then removed by
// the caller; what a crash leaves behind is cleared at start-up.
//
// The system's temporary folder is shared with every user of the computer,
// so the folder is made private: created with mode 700, and refused when it
// is a symbolic link, belongs to another user, or is open to others (one of
// our own that is open to others is closed to mode 700 first). Files are
// created with mode 600.
//
// A DocumentFolder holds only its path: safe from any number of threads and
// processes at once (names are claimed by exclusive creation).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvalis::pdf {

// A document file that could not be written; what() is Spanish and says
// why (the folder, or the system's reason).
class DocumentWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DocumentFolder {
 public:
  // No I/O here; the folder is created on the first write.
  explicit DocumentFolder(std::filesystem::path path);

  // The system's temporary folder (TMPDIR, else /tmp) joined with
  // "orvalis_pdfs".
  static std::filesystem::path default_path();

  const std::filesystem::path& path() const { return path_; }

  // Writes `bytes` as a new file named `stem` + `extension` ("x" + ".pdf"),
  // or, when a file of that name exists, `stem` + "_2" + `extension`,
  // "_3", ...: the first free name, claimed by exclusive creation, so two
  // documents never share a file even when written in the same second.
  // Returns the file's path. Throws DocumentWriteError when the folder is
  // refused or cannot be made, or the file cannot be written whole (full
  // disk): nothing of the file is left behind then.
  std::filesystem::path write_new(std::string_view stem, std::string_view extension,
                                  std::string_view bytes) const;

  // Removes the folder's regular files last written more than `age` ago
  // (what a crash left between writing and removing). Returns how many
  // were removed; a missing or refused folder, and files that cannot be
  // removed, are skipped.
  std::size_t remove_older_than(std::chrono::seconds age) const;

 private:
  std::filesystem::path path_;
};

// `name` reduced to a safe part of a file name: every space, path
// separator, control character and character that some system forbids in
// file names (< > : " / \ | ? *) becomes "_"; the result is cut to at most
// `max_bytes` bytes, at a character boundary, so that long names stay
// within the system's limit on file names.
std::string file_name_part(std::string_view name, std::size_t max_bytes = 120);

}  // namespace orvalis::pdf
