/*
 * Checks on the real file system how documents are written to a private folder and cleaned out of
 * it by age. Each test works in a temporary directory of its own, builds a DocumentFolder on a
 * path inside it and then looks at the names, modes and contents left on disk. Failures must
 * arrive as DocumentWriteError and leave no stray file behind, so the tests count directory
 * entries as well as catching the exception. One test changes limits that hold for the whole
 * process and puts them back before it asserts.
 */
#include "pdf/document_folder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace orvalis::pdf {
namespace {

namespace fs = std::filesystem;
using orvalis::testing::TempDir;

// Uses lstat so that a symbolic link is reported as itself and not as its target. The mask drops
// the file type and leaves the nine permission bits.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Counts entries of any kind, without going into subfolders. A folder that cannot be opened counts
// as 0 and does not throw.
std::size_t files_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; ++it) ++n;
  return n;
}

TEST(DocumentFolderTest, DefaultFolderIsInTheSystemTemporaryFolder) {
  EXPECT_EQ(DocumentFolder::default_path(), fs::temp_directory_path() / "orvalis_pdfs");
}

TEST(DocumentFolderTest, CreatesAPrivateFolderAndNeverReusesAName) {
  TempDir tmp;
  const DocumentFolder folder(tmp.path() / "sub" / "orvalis_pdfs");
  const fs::path a = folder.write_new("historiaclinica_Ana_20240305_143012", ".pdf", "uno");
  // The same stem a second time gets "_2" before the extension, and the first file is left alone.
  const fs::path b = folder.write_new("historiaclinica_Ana_20240305_143012", ".pdf", "dos");
  EXPECT_EQ(a.filename(), "historiaclinica_Ana_20240305_143012.pdf");
  EXPECT_EQ(b.filename(), "historiaclinica_Ana_20240305_143012_2.pdf");
  EXPECT_EQ(mode_of(folder.path()), 0700u);
  EXPECT_EQ(mode_of(a), 0600u);
  std::ifstream in(b);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "dos");

  // Many writers at once with one name: every one gets a file of its own.
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes to its own element without a lock and nothing
  // is reallocated meanwhile.
  std::vector<fs::path> paths(16);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    threads.emplace_back([&, i] { paths[i] = folder.write_new("mismo", ".pdf", "x"); });
  }
  for (auto& t : threads) t.join();
  // The set merges equal paths, so 16 entries mean 16 different names.
  EXPECT_EQ(std::set<fs::path>(paths.begin(), paths.end()).size(), paths.size());
}

TEST(DocumentFolderTest, RefusesAFolderThatIsNotPrivateToThisUser) {
  TempDir tmp;
  // A symbolic link planted where the folder goes.
  fs::create_directory(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "link");
  EXPECT_THROW(DocumentFolder(tmp.path() / "link").write_new("a", ".pdf", "x"), DocumentWriteError);
  EXPECT_EQ(files_in(tmp.path() / "elsewhere"), 0u);

  // Another user's folder (only root can make one for the test).
  if (::geteuid() == 0) {
    const fs::path theirs = tmp.path() / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_THROW(DocumentFolder(theirs).write_new("a", ".pdf", "x"), DocumentWriteError);
    EXPECT_EQ(files_in(theirs), 0u);
  }

  // Our own folder left open to others is closed before use.
  const fs::path open = tmp.path() / "open";
  // The mode asked of a new directory is narrowed by the umask, so chmod sets 0777 explicitly.
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  EXPECT_NO_THROW(DocumentFolder(open).write_new("a", ".pdf", "x"));
  EXPECT_EQ(mode_of(open), 0700u);

  // A path that cannot be a folder.
  std::ofstream(tmp.path() / "file") << "x";
  // The parent is a regular file, so the folder cannot be created; that must surface as the same
  // exception type.
  EXPECT_THROW(DocumentFolder(tmp.path() / "file" / "sub").write_new("a", ".pdf", "x"),
               DocumentWriteError);
}

TEST(DocumentFolderTest, FileThatCannotBeWrittenWholeLeavesNothing) {
  TempDir tmp;
  const DocumentFolder folder(tmp.path() / "docs");
  (void)folder.write_new("primero", ".pdf", "x");
  // A file-size limit stands in for a full disk: the write fails part way.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with an error that the code can report.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so it can be raised again without privileges. The 100000 bytes
  // written below go well past 4096.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string message;
  try {
    (void)folder.write_new("grande", ".pdf", std::string(100000, 'x'));
  } catch (const DocumentWriteError& e) {
    message = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  // Searching with rfind from position 0 tests for a prefix; the system's reason after it is left
  // open.
  EXPECT_EQ(message.rfind("no se pudo escribir el documento en la carpeta temporal: ", 0), 0u)
      << message;
  EXPECT_EQ(files_in(folder.path()), 1u);  // only the first one
}

TEST(DocumentFolderTest, RemovesOnlyFilesOlderThanTheAge) {
  TempDir tmp;
  const DocumentFolder folder(tmp.path() / "docs");
  const fs::path old_file = folder.write_new("viejo", ".pdf", "x");
  const fs::path new_file = folder.write_new("nuevo", ".pdf", "x");
  // 25 hours is just past the 24 hour age, while the other file is only moments old.
  fs::last_write_time(old_file, fs::file_time_type::clock::now() - std::chrono::hours(25));
  EXPECT_EQ(folder.remove_older_than(std::chrono::hours(24)), 1u);
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(new_file));
  // A folder that does not exist has nothing to remove: the answer is 0, not an exception.
  EXPECT_EQ(DocumentFolder(tmp.path() / "missing").remove_older_than(std::chrono::hours(24)), 0u);
}

TEST(DocumentFolderTest, FileNamePartReplacesWhatFileNamesCannotHold) {
  const struct {
    std::string name;
    std::string part;
  } cases[] = {
      {"María José Núñez", "María_José_Núñez"}, {"a/b\\c", "a_b_c"}, {"<x>:\"y\"|?*", "_x___y____"},
      {"tab\there\nnl", "tab_here_nl"},         {"..", ".."},  // harmless inside a longer name
  };
  // Each replaced character gives its own underscore and runs are not merged: the ten characters
  // of the "<x>" case stay ten. Accented letters are kept.
  for (const auto& c : cases) EXPECT_EQ(file_name_part(c.name), c.part) << c.name;
  // Cut at a character boundary: "ñ" is two bytes.
  EXPECT_EQ(file_name_part("aññ", 4), "añ");
  // Without an explicit limit the part is cut at 120 bytes.
  EXPECT_EQ(file_name_part(std::string(300, 'x')).size(), 120u);
}

}  // namespace
}  // namespace orvalis::pdf
