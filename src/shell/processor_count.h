// How many processors this process may run on.
#pragma once

#include <cstddef>

namespace orvalis {

// The processors of the process's CPU affinity (what `taskset` or a
// container's cpuset leaves it), at least 1.
std::size_t available_cores();

}  // namespace orvalis
