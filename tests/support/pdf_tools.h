// Reading PDF files back in tests with poppler's tools (poppler-utils,
// installed by scripts/setup): the text as laid out, the fonts, the
// document information, and a picture of a page. Each tool runs with an
// argument list, never through a shell. Header-only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace orvalis::testing {

struct ToolOutput {
  int status = -1;  // exit status; -1 when it could not run or did not exit
  std::string out;  // what it printed on standard output
};

// Runs `args[0]` (looked up on PATH) with `args`, standard input closed.
inline ToolOutput run_tool(const std::vector<std::string>& args) {
  ToolOutput result;
  int fds[2];
  if (::pipe(fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> text = args;
  std::vector<char*> argv;
  for (std::string& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) result.out.append(buf, n);
  ::close(fds[0]);
  if (spawned != 0) return result;
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// `pdftotext -layout`: the text in reading order, columns kept apart by
// spaces, pages separated by form feeds.
inline std::string pdf_text(const std::filesystem::path& pdf) {
  return run_tool({"pdftotext", "-layout", "-enc", "UTF-8", pdf.string(), "-"}).out;
}

// `pdffonts`: one line per font (name, type, encoding, emb, sub, uni, id).
inline std::string pdf_fonts(const std::filesystem::path& pdf) {
  return run_tool({"pdffonts", pdf.string()}).out;
}

// `pdfinfo`: "Pages:", "Page size:", "Title:" and the rest.
inline std::string pdf_info(const std::filesystem::path& pdf) {
  return run_tool({"pdfinfo", "-enc", "UTF-8", pdf.string()}).out;
}

// Renders the first page as `png` (a path ending in ".png"); true when the
// picture was written.
inline bool pdf_first_page_png(const std::filesystem::path& pdf, const std::filesystem::path& png,
                               int dpi = 80) {
  std::filesystem::create_directories(png.parent_path());
  auto stem = png;
  stem.replace_extension();
  const ToolOutput r = run_tool({"pdftoppm", "-png", "-r", std::to_string(dpi), "-f", "1", "-l",
                                 "1", "-singlefile", pdf.string(), stem.string()});
  return r.status == 0 && std::filesystem::exists(png);
}

}  // namespace orvalis::testing
