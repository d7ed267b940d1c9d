// SQLite's process-wide settings for a program whose many threads each open
// their own connections (one per operation).
//
// By default SQLite keeps a count of the memory it has allocated, behind one
// mutex for the whole process that every allocation and release takes. A
// new connection parses the whole schema (thousands of allocations) and
// frees it again at close, so with request threads opening connections at
// once that mutex was the busiest lock of the server: under load, a third
// of the doctor's dashboard went to waiting on it and to the context
// switches it caused. Without the count, SQLite's allocations go straight to
// the C library's allocator, whose per-thread caches take no shared lock.
// Nothing in this program reads the count (sqlite3_memory_used) or sets a
// heap limit, which are what it serves.
#pragma once

namespace orvalis {

// Turns SQLite's memory count off. Call first thing in main(), before any
// thread starts and before any SQLite call: once SQLite is initialised its
// settings are fixed, and the call then changes nothing and returns false.
// True when the setting took effect. Not safe to call from two threads at
// once.
bool configurar_sqlite_del_proceso();

}  // namespace orvalis
