// The computer's local clock as the texts the system stores and shows.
// Record times, backup names and document footers come from it without any
// time-zone conversion. Thread-safe.
#pragma once

#include <string>

namespace orvalis {

// Now as "YYYY-MM-DD HH:MM:SS".
std::string local_timestamp();
// Today as "YYYY-MM-DD".
std::string local_date();

}  // namespace orvalis
