// A long result's rows turned into values on helper threads while the
// cursor goes on stepping.
//
// Reading 100 000 rows of ten columns on SQLite is about one third
// stepping the statement and two thirds building the caller's values (their
// strings and vectors), one row after another on one thread. Here the
// first rows are built as they come; past them the stepping thread only
// copies each row's text into a chunk, and helpers build the chunks'
// values meanwhile. The values come back in the result's order, the same
// as building them one by one; `build` runs on several threads at once.
// A short result (one chunk or less) starts no thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "data/db_backend.h"

namespace orvalis {

// Rows of text cells copied out of a cursor, read back as TextCells.
class TextRowChunk {
 public:
  explicit TextRowChunk(std::size_t columns, std::size_t rows_expected = 0) : columns_(columns) {
    cells_.reserve(columns * rows_expected);
  }

  void add(CompatCursor::TextCells cells);
  std::size_t rows() const { return columns_ == 0 ? 0 : cells_.size() / columns_; }
  // Row `i`, its views into this chunk; `scratch` holds them.
  CompatCursor::TextCells row(std::size_t i,
                              std::vector<std::optional<std::string_view>>& scratch) const;

 private:
  struct Cell {
    std::size_t offset = 0;
    std::uint32_t length = 0;  // a text cell is at most 1 GB on either backend
    bool null = true;
  };
  std::size_t columns_;
  std::string text_;
  std::vector<Cell> cells_;
};

// Rows per chunk, and how many helpers build chunks (beside the stepping
// thread once it has stepped to the end).
struct ParallelRowsShape {
  std::size_t chunk_rows = 4096;
  std::size_t helpers = 3;
};

// The helpers a long read may use here: up to three, one fewer than the
// processors the process may run on.
std::size_t parallel_row_helpers();

// Every row of `cur`, `build(cells)` of each, in order. An exception from
// the cursor or from `build` reaches the caller once every helper has
// stopped.
template <typename Build>
auto build_rows_in_parallel(CompatCursor& cur, Build&& build,
                            ParallelRowsShape shape = {4096, parallel_row_helpers()}) {
  using Row = std::invoke_result_t<Build&, CompatCursor::TextCells>;
  struct Job {
    TextRowChunk in;
    std::vector<Row> out;
  };
  std::vector<Row> first;  // built as they came
  std::mutex mutex;
  std::condition_variable more;
  std::deque<Job> jobs;  // push_back leaves the jobs already there in place
  std::size_t next = 0;  // the first job nobody has taken
  bool stepped = false;  // the last job is complete too
  bool stop = false;
  std::exception_ptr failure;
  std::vector<std::thread> helpers;

  // Builds complete chunks as they come; with `wait`, until the cursor has
  // stepped to the end, else until none is left.
  const auto build_chunks = [&](bool wait) {
    std::unique_lock lock(mutex);
    for (;;) {
      const std::size_t complete = stepped || jobs.empty() ? jobs.size() : jobs.size() - 1;
      if (stop) return;
      if (next == complete) {
        if (stepped || !wait) return;
        more.wait(lock);
        continue;
      }
      Job& job = jobs[next++];
      lock.unlock();
      try {
        std::vector<std::optional<std::string_view>> scratch;
        job.out.reserve(job.in.rows());
        for (std::size_t i = 0; i < job.in.rows(); ++i) {
          job.out.push_back(build(job.in.row(i, scratch)));
        }
        job.in = TextRowChunk(0);
        lock.lock();
      } catch (...) {
        lock.lock();
        if (!failure) failure = std::current_exception();
        stop = true;
      }
    }
  };
  // Ends the helpers; `help`: builds what is left beside them first.
  const auto finish = [&](bool help) {
    {
      std::lock_guard lock(mutex);
      stepped = true;
      stop = stop || !help;
    }
    more.notify_all();
    if (help) build_chunks(false);
    for (std::thread& h : helpers) h.join();
  };

  try {
    cur.for_each_text_row([&](CompatCursor::TextCells cells) {
      if (first.size() < shape.chunk_rows || shape.helpers == 0) {
        first.push_back(build(cells));
        return;
      }
      if (jobs.empty() || jobs.back().in.rows() >= shape.chunk_rows) {
        {
          std::lock_guard lock(mutex);
          if (stop) throw std::runtime_error("build_rows_in_parallel: stopped");
          jobs.push_back(Job{TextRowChunk(cells.size(), shape.chunk_rows), {}});
        }
        // The chunk before is complete now.
        if (jobs.size() > 1) more.notify_one();
        if (helpers.empty()) {
          for (std::size_t h = 0; h < shape.helpers; ++h) {
            helpers.emplace_back([&] { build_chunks(true); });
          }
        }
      }
      // Only this thread writes the last chunk, and no helper takes it
      // before the next one is started or the cursor has ended.
      jobs.back().in.add(cells);
    });
  } catch (...) {
    finish(false);
    if (failure) std::rethrow_exception(failure);  // what stopped the stepping
    throw;
  }
  finish(true);
  if (failure) std::rethrow_exception(failure);

  std::size_t n = first.size();
  for (const Job& j : jobs) n += j.out.size();
  first.reserve(n);
  for (Job& j : jobs) {
    for (Row& r : j.out) first.push_back(std::move(r));
  }
  return first;
}

}  // namespace orvalis
