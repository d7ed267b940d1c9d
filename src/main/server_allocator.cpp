// orvalis-server allocates through jemalloc (linked in src/main/CMakeLists.txt)
// rather than the C library's allocator. Every operation opens its own SQLite
// connection, which parses the schema and frees it again: thousands of small
// allocations per request from many request threads at once. The C
// library's allocator, bounded to one arena per core to keep its memory
// down, then made those threads wait on its arena locks; jemalloc's
// per-thread caches and per-size locks do not. Measured on two cores under
// 16 connections (2 000 patients, alternating runs): the dashboard, the
// full list and the search 22-42% more requests per second, p99 about
// halved; resident heap under the mixed load of the doctor's pages 68-72 MB
// and flat over three minutes, where the C library's grew from 69 to 78 MB.
//
// jemalloc reads these settings once, at its start; MALLOC_CONF in the
// environment still overrides them. Two arenas (threads share them through
// their caches), caches only for blocks up to 4 KiB, and freed pages given
// back to the system after a second: what kept the heap flat in that
// measurement, where jemalloc's defaults (four arenas per processor) held
// 130 MB.
extern "C" {
// The name and type jemalloc looks for.
const char* malloc_conf = "narenas:2,tcache_max:4096,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
