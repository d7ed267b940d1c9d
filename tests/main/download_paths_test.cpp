/*
 * Checks how a file name suggested by a page becomes a file in the download folder. The suggestion
 * is first reduced to a base name, then numbered until a free one is found, and the chosen name is
 * taken by creating an empty file. The name and folder rules are tested on plain strings, the
 * reservation on a real temporary folder. Reservation tests assert `ok` before they look at the
 * path, and print `error` when it is false.
 */
#include "desktop/download_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace orvalis::desktop {
namespace {

namespace fs = std::filesystem;

// Each test gets a fixture object, and so a folder, of its own; files left by one test cannot
// change the numbering seen by another.
class DownloadFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orvalis-descargas-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and `pattern` holds the
    // real folder name only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& content) {
    // The temporary stream is closed at the end of the statement, so the content is on disk when
    // this returns.
    std::ofstream(dir_ / name) << content;
  }
  std::string read(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir_;
};

TEST(DownloadNameTest, KeepsOnlyTheBaseNameOfWhatThePageSuggests) {
  // Both kinds of slash separate folders. When nothing usable remains, as with "estudios/" or
  // "..", the name is "descarga"; a newline or tab becomes "_".
  const struct {
    const char* suggested;
    const char* expected;
  } cases[] = {
      {"informe.pdf", "informe.pdf"},
      {"Historia clínica de Pérez.pdf", "Historia clínica de Pérez.pdf"},
      {"../../.bashrc", ".bashrc"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\Windows\\win.ini", "win.ini"},
      {"estudios/", "descarga"},
      {"..", "descarga"},
      {".", "descarga"},
      {"", "descarga"},
      {"a\nb\tc.txt", "a_b_c.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_download_name(c.suggested), c.expected) << c.suggested;
  }
}

TEST(DownloadNameTest, NumbersCandidatesBeforeTheExtension) {
  // Number 0 is the name itself. Only the last dot starts the extension, and a leading dot does
  // not, so ".bashrc" gets its number at the end.
  EXPECT_EQ(numbered_download_name("informe.pdf", 0), "informe.pdf");
  EXPECT_EQ(numbered_download_name("informe.pdf", 1), "informe (1).pdf");
  EXPECT_EQ(numbered_download_name("informe.pdf", 12), "informe (12).pdf");
  EXPECT_EQ(numbered_download_name("informe", 2), "informe (2)");
  EXPECT_EQ(numbered_download_name(".bashrc", 1), ".bashrc (1)");
  EXPECT_EQ(numbered_download_name("estudio.tar.gz", 1), "estudio.tar (1).gz");
}

TEST(DownloadDirTest, PrefersTheXdgFolderAndFallsBackToHomeDownloads) {
  EXPECT_EQ(download_dir_from("/home/ana/Descargas", "/home/ana"), fs::path("/home/ana/Descargas"));
  EXPECT_EQ(download_dir_from(nullptr, "/home/ana"), fs::path("/home/ana/Downloads"));
  EXPECT_EQ(download_dir_from("", "/home/ana"), fs::path("/home/ana/Downloads"));
}

TEST_F(DownloadFolder, ReservesTheSuggestedNameWhenItIsFree) {
  const ReservedDownload reserved = reserve_download_path(dir_, "informe.pdf");
  ASSERT_TRUE(reserved.ok) << reserved.error;
  EXPECT_EQ(reserved.path, dir_ / "informe.pdf");
  EXPECT_TRUE(fs::is_regular_file(reserved.path));
  EXPECT_EQ(fs::file_size(reserved.path), 0u);
}

TEST_F(DownloadFolder, NeverTakesANameThatExistsAndLeavesExistingFilesAlone) {
  write("informe.pdf", "primero");
  write("informe (1).pdf", "segundo");
  const ReservedDownload third = reserve_download_path(dir_, "informe.pdf");
  ASSERT_TRUE(third.ok) << third.error;
  EXPECT_EQ(third.path, dir_ / "informe (2).pdf");
  // The third call's file is still empty, yet its name counts as taken, so the same suggestion
  // moves on to 3.
  const ReservedDownload fourth = reserve_download_path(dir_, "informe.pdf");
  ASSERT_TRUE(fourth.ok) << fourth.error;
  EXPECT_EQ(fourth.path, dir_ / "informe (3).pdf");
  EXPECT_EQ(read(dir_ / "informe.pdf"), "primero");
  EXPECT_EQ(read(dir_ / "informe (1).pdf"), "segundo");
}

TEST_F(DownloadFolder, ANameThatTriesToLeaveTheFolderStaysInIt) {
  const ReservedDownload reserved = reserve_download_path(dir_ / "sub", "../../escape.txt");
  ASSERT_TRUE(reserved.ok) << reserved.error;
  EXPECT_EQ(reserved.path, dir_ / "sub" / "escape.txt");  // the folder is made when missing
  EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));
}

TEST_F(DownloadFolder, ADanglingLinkWithTheNameIsNotFollowed) {
  // An existence check that follows links would call this name free, and a plain open for writing
  // would create the link's target outside the chosen name.
  fs::create_symlink(dir_ / "fuera.txt", dir_ / "informe.pdf");
  const ReservedDownload reserved = reserve_download_path(dir_, "informe.pdf");
  ASSERT_TRUE(reserved.ok) << reserved.error;
  EXPECT_EQ(reserved.path, dir_ / "informe (1).pdf");
  EXPECT_FALSE(fs::exists(dir_ / "fuera.txt"));
}

TEST_F(DownloadFolder, FailsWhenTheFolderIsAFile) {
  // A regular file stands where the folder should be, so no folder can be made there.
  write("ocupado", "x");
  const ReservedDownload reserved = reserve_download_path(dir_ / "ocupado", "informe.pdf");
  EXPECT_FALSE(reserved.ok);
  EXPECT_FALSE(reserved.error.empty());
}

}  // namespace
}  // namespace orvalis::desktop
