// The loop of a benchmark that reads a long result: each iteration's call
// is timed, and the freeing of what it returned is timed apart, reported
// as the `freeing_ms` counter (milliseconds per iteration). Freeing 100 000
// records is the caller's work and the same for any reader that returns
// them; the reader's own figure leaves it out.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <utility>

namespace orvalis::bench {

// Runs `read()` once per iteration; returns the size of the last result.
template <typename Read>
std::size_t time_reads(benchmark::State& state, Read&& read) {
  std::size_t size = 0;
  std::chrono::duration<double, std::milli> freeing{0};
  for (auto _ : state) {
    auto result = read();
    size = result.size();
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    const auto start = std::chrono::steady_clock::now();
    { auto freed = std::move(result); }
    freeing += std::chrono::steady_clock::now() - start;
    state.ResumeTiming();
  }
  if (state.iterations() > 0) {
    state.counters["freeing_ms"] = freeing.count() / static_cast<double>(state.iterations());
  }
  return size;
}

}  // namespace orvalis::bench
