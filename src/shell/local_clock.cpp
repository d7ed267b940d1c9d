/*
 * Formats the current local time through one helper; localtime_r fills the caller's own struct, so
 * threads share no result buffer.
 */
#include "shell/local_clock.h"

#include <ctime>

namespace orvalis {

namespace {

std::string format_now(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

}  // namespace

std::string local_timestamp() { return format_now("%Y-%m-%d %H:%M:%S"); }

std::string local_date() { return format_now("%Y-%m-%d"); }

}  // namespace orvalis
