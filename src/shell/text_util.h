// Small text and file helpers shared by the shell modules.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvalis {

// Removes surrounding ASCII white space (space, \t, \n, \v, \f, \r).
std::string strip(std::string_view s);
// Removes every trailing occurrence of `c`.
std::string rstrip_char(std::string_view s, char c);
// ASCII lower case; other bytes unchanged.
std::string lower_ascii(std::string_view s);
// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The whole file as bytes; nullopt when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Writes `content` as the file's only content with permissions owner read and
// write only (octal 600); the file is created with that mode, so it is never
// readable by others even for a moment. Returns false on any failure.
bool write_private_file(const std::filesystem::path& path, std::string_view content);

}  // namespace orvalis
