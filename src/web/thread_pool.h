// The request thread pool: a fixed number of threads and a bounded queue of
// accepted connections. When the queue is full, enqueue() waits until a
// thread takes a job, so the acceptor stops accepting and further
// connections wait in the kernel's listen backlog instead of in memory.
//
// With a running limit, at most that many jobs run at once (about one per
// core): the others wait in the queue, first come first, and a
// thread that finishes a job takes the next one itself. Sixteen requests
// sharing two cores by turns each take as long as the turn-taking makes
// them; run a few at a time, each is answered in about its own time, with
// fewer switches between threads and warmer caches. A job running for
// longer than `grace` no longer counts against the limit: it is waiting on
// something else (a slow peer, a client reading slowly) or doing long
// work, so nothing waits behind it for longer than that, and jobs that all
// wait on peers run as many at once as there are threads. The limit holds
// only while the jobs' typical processor time (as note_job_cpu reports
// it) is at least `short_job`: shorter ones are not cut by the scheduler's
// time slices, and for them the queue would only add its hand-off.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace orvalis {

class BoundedThreadPool : public httplib::TaskQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // `running_limit` 0: as many jobs at once as there are threads.
  BoundedThreadPool(std::size_t threads, std::size_t max_queued, std::size_t running_limit = 0,
                    std::chrono::milliseconds grace = std::chrono::milliseconds(20),
                    std::chrono::microseconds short_job = std::chrono::microseconds(250));
  ~BoundedThreadPool() override;

  void enqueue(std::function<void()> fn) override;
  // True when some job waits for a thread (a moment's reading: it may be
  // out of date as soon as it is returned).
  bool has_waiting_jobs();
  // The processor time a job (or one request of it) took, for the typical
  // time the running limit depends on; from any thread. A sample of the
  // jobs is enough.
  void note_job_cpu(std::chrono::nanoseconds cpu);
  // False when there is no running limit: note_job_cpu is then of no use.
  bool limits_running() const { return running_limit_ != 0; }
  // Runs the queued jobs to the end, then joins every thread.
  void shutdown() override;

 private:
  void work();
  // Whether a queued job may start at `now`. Under mutex_.
  bool may_start(Clock::time_point now) const;
  // When the earliest of the jobs counted against the limit at `now` stops
  // counting. Under mutex_; only when some job counts.
  Clock::time_point next_expiry(Clock::time_point now) const;

  std::size_t max_queued_;
  std::size_t running_limit_;
  std::chrono::milliseconds grace_;
  std::chrono::nanoseconds short_job_;
  // A moving average of note_job_cpu's times (nanoseconds); updates may
  // race, which only blurs the average.
  std::atomic<std::int64_t> typical_cpu_{0};
  std::mutex mutex_;
  std::condition_variable has_job_;
  std::condition_variable has_room_;
  std::deque<std::function<void()>> jobs_;
  std::vector<Clock::time_point> running_;  // when each running job started
  bool timer_armed_ = false;                // an idle thread waits for the next expiry
  bool shutdown_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvalis
