// The optional `.env` file of the program folder.
//
// Parsing is a pure function over the text; applying the entries to the
// process environment is a separate step that never overwrites a variable
// already set (the real environment always wins).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

struct DotenvEntry {
  std::string name;
  std::string value;
  bool operator==(const DotenvEntry&) const = default;
};

// The entries of a `.env` text, in file order (a name may repeat; the first
// one wins when applied). Lines end at "\n", "\r\n" or "\r"; each line is
// stripped of surrounding white space; empty lines, lines starting with "#",
// lines without "=" and lines whose name is empty are skipped. The value is
// the rest after the first "=", stripped, then stripped of every leading and
// trailing `"`, then of every leading and trailing `'`. No escapes, no line
// continuation, no `export` prefix; a "#" after a value is part of it.
// A UTF-8 byte-order mark at the start of the text is ignored. Never throws
// (other than std::bad_alloc).
std::vector<DotenvEntry> parse_dotenv(std::string_view text);

// The entries of the file at `path`; empty when it is missing or unreadable.
std::vector<DotenvEntry> read_dotenv_file(const std::filesystem::path& path);

// Sets each entry in the process environment unless a variable of that name
// is already set. Entries whose name or value hold a NUL byte cannot be
// represented in the environment and are skipped. Not thread-safe with
// respect to other threads reading the environment (like setenv itself):
// call it at start-up, before other threads run.
void apply_dotenv(const std::vector<DotenvEntry>& entries);

}  // namespace orvalis
