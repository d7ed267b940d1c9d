/*
 * Writes and flushes each line while holding the mutex.
 */
#include "shell/logger.h"

namespace orvalis {

void Logger::line(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  out_ << line << '\n' << std::flush;
}

}  // namespace orvalis
