/*
 * Turns `.env` text into name and value entries and can copy them into the process environment.
 * read_dotenv_file() loads the text and parse_dotenv() cuts it into lines, from each of which
 * parse_line() adds at most one entry. apply_dotenv() is a separate step over the result.
 */
#include "shell/dotenv.h"

#include <cstdlib>

#include "shell/text_util.h"

namespace orvalis {
namespace {

std::string strip_all_of(std::string_view s, char c) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && s[b] == c) ++b;
  while (e > b && s[e - 1] == c) --e;
  return std::string(s.substr(b, e - b));
}

void parse_line(std::string_view raw, std::vector<DotenvEntry>& out) {
  const std::string line = strip(raw);
  if (line.empty() || line.front() == '#') return;
  const auto eq = line.find('=');
  if (eq == std::string::npos) return;
  std::string name = strip(std::string_view(line).substr(0, eq));
  if (name.empty()) return;
  std::string value = strip(std::string_view(line).substr(eq + 1));
  // The order of the two passes shows in nested quotes: "'a'" becomes a, while '"a"' keeps its
  // inner double quotes.
  value = strip_all_of(strip_all_of(value, '"'), '\'');
  out.push_back({std::move(name), std::move(value)});
}

}  // namespace

std::vector<DotenvEntry> parse_dotenv(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  std::vector<DotenvEntry> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      parse_line(text.substr(start, i - start), out);
      // Steps over the second half of "\r\n" so that the pair ends one line, not two.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // The last line may lack a line end.
  if (start < text.size()) parse_line(text.substr(start), out);
  return out;
}

std::vector<DotenvEntry> read_dotenv_file(const std::filesystem::path& path) {
  const auto text = read_whole_file(path);
  if (!text) return {};
  return parse_dotenv(*text);
}

void apply_dotenv(const std::vector<DotenvEntry>& entries) {
  for (const auto& e : entries) {
    // setenv() takes C strings, so a NUL would silently cut the name or value short.
    if (e.name.find('\0') != std::string::npos || e.value.find('\0') != std::string::npos) {
      continue;
    }
    ::setenv(e.name.c_str(), e.value.c_str(), /*overwrite=*/0);
  }
}

}  // namespace orvalis
