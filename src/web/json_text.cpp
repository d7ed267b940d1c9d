#include "web/json_text.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "shell/text_util.h"

namespace orvalis {

void append_json_string(std::string& out, std::string_view s) {
  // Text with nothing to escape (names, numbers, addresses, dates: nearly
  // every cell) is written as it is; the rest goes through the library's
  // own escaping, so both paths write the same bytes.
  const bool plain = std::none_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
  });
  if (plain && is_valid_utf8(s)) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out +=
      nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_json_string_or_null(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_json_string(out, *s);
  } else {
    out += "null";
  }
}

}  // namespace orvalis
