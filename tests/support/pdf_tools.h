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

// One word as `pdftotext -bbox` places it: page number from 1, and its box
// in points from the top left corner of the page.
struct PdfWord {
  int page = 0;
  double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
  std::string text;
};

// Every word of the document, page by page in reading order.
inline std::vector<PdfWord> pdf_words(const std::filesystem::path& pdf) {
  const std::string html = run_tool({"pdftotext", "-bbox", "-enc", "UTF-8", pdf.string(), "-"}).out;
  auto unescape = [](std::string s) {
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities) {
      for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + 1)) {
        s.replace(pos, std::string(from).size(), to);
      }
    }
    return s;
  };
  auto attribute = [](const std::string& tag, const std::string& name) {
    const auto at = tag.find(name + "=\"");
    return at == std::string::npos ? 0.0 : std::stod(tag.substr(at + name.size() + 2));
  };
  std::vector<PdfWord> words;
  int page = 0;
  for (std::size_t pos = 0; (pos = html.find('<', pos)) != std::string::npos;) {
    if (html.compare(pos, 6, "<page ") == 0) {
      ++page;
    } else if (html.compare(pos, 6, "<word ") == 0) {
      const auto tag_end = html.find('>', pos);
      const auto text_end = html.find("</word>", tag_end);
      const std::string tag = html.substr(pos, tag_end - pos);
      words.push_back({page, attribute(tag, "xMin"), attribute(tag, "yMin"), attribute(tag, "xMax"),
                       attribute(tag, "yMax"),
                       unescape(html.substr(tag_end + 1, text_end - tag_end - 1))});
      pos = text_end;
    }
    ++pos;
  }
  return words;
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
