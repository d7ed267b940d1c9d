// The request thread pool: a fixed number of threads and a bounded queue of
// accepted connections. When the queue is full, enqueue() waits until a
// thread takes a job, so the acceptor stops accepting and further
// connections wait in the kernel's listen backlog instead of in memory.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace orvalis {

class BoundedThreadPool : public httplib::TaskQueue {
 public:
  BoundedThreadPool(std::size_t threads, std::size_t max_queued);
  ~BoundedThreadPool() override;

  void enqueue(std::function<void()> fn) override;
  // True when some job waits for a thread (a moment's reading: it may be
  // out of date as soon as it is returned).
  bool has_waiting_jobs();
  // Runs the queued jobs to the end, then joins every thread.
  void shutdown() override;

 private:
  void work();

  std::size_t max_queued_;
  std::mutex mutex_;
  std::condition_variable has_job_;
  std::condition_variable has_room_;
  std::deque<std::function<void()>> jobs_;
  bool shutdown_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvalis
