// The C library allocator's arenas, bounded for a long-running server.
//
// glibc gives threads allocating at once arenas of their own, up to eight
// per core, and each arena keeps what was freed in it. With a hundred
// request threads each building pages and reading database rows, resident
// memory then grows to hundreds of megabytes of freed but retained blocks
// and stays there. Bounding the arenas to the cores the process may run
// on keeps it near what is in use, at no measurable cost in speed.
#pragma once

namespace orvalis {

// Limits the allocator to one arena per core this process may run on (at
// least two), unless MALLOC_ARENA_MAX is set in the environment, which
// then decides as the C library documents. Call first thing in main(),
// before any thread starts. Never fails: a refused setting leaves the
// allocator as it was.
void limitar_arenas_de_memoria();

}  // namespace orvalis
