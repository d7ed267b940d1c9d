// The main() of the benchmarks of the server's work: the process settings
// orvalis-server makes before anything else (SQLite's memory count off,
// which otherwise serialises every SQLite allocation of every thread
// behind one lock), then Google Benchmark's own main.
#include <benchmark/benchmark.h>

#include "data/sqlite_process.h"

int main(int argc, char** argv) {
  orvalis::configurar_sqlite_del_proceso();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
