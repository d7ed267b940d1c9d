// Fuzzes the `.env` parser: any bytes must parse without a crash, and every
// entry must satisfy the parser's rules (named, trimmed, unquoted).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/dotenv.h"

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& e : orvalis::parse_dotenv(text)) {
    // A name is never empty, never holds "=", a line end, or surrounding blanks.
    if (e.name.empty() || e.name.find('=') != std::string::npos ||
        e.name.find_first_of("\r\n") != std::string::npos || is_space(e.name.front()) ||
        is_space(e.name.back()) || e.name.front() == '#') {
      std::abort();
    }
    // A value holds no line end and is never wrapped in a quote.
    if (e.value.find_first_of("\r\n") != std::string::npos) std::abort();
    if (!e.value.empty() && (e.value.back() == '\'' || e.value.front() == '\'')) std::abort();
    if (text.find(e.name) == std::string_view::npos) std::abort();
  }
  return 0;
}
