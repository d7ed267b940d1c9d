// JSON text written straight into a string, for answers too long to build
// as a JSON value first (a search's hundreds of hits). The bytes are those
// RequestContext::json writes for the same value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvalis {

// `s` as a JSON string (quoted, escaped), appended to `out`: exactly what
// nlohmann::json's dump writes for it with non-ASCII kept as it is and
// malformed UTF-8 replaced.
void append_json_string(std::string& out, std::string_view s);

// The same, or `null` for nullopt.
void append_json_string_or_null(std::string& out, const std::optional<std::string>& s);

}  // namespace orvalis
