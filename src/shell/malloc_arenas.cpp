#include "shell/malloc_arenas.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>

#include "shell/processor_count.h"

namespace orvalis {

void limitar_arenas_de_memoria() {
  if (const char* v = std::getenv("MALLOC_ARENA_MAX"); v != nullptr && *v != '\0') return;
  // Measured on two cores with the 128 request threads under a mixed load
  // of the doctor's pages (2 000 patients): resident memory 58 MB against
  // 270 MB with the default, requests per second within the runs' spread.
  (void)mallopt(M_ARENA_MAX, std::max(static_cast<int>(available_cores()), 2));
}

}  // namespace orvalis
