#include "web/thread_pool.h"

#include <algorithm>

namespace orvalis {

BoundedThreadPool::BoundedThreadPool(std::size_t threads, std::size_t max_queued,
                                     std::size_t running_limit, std::chrono::milliseconds grace,
                                     std::chrono::microseconds short_job)
    : max_queued_(std::max<std::size_t>(1, max_queued)),
      running_limit_(running_limit),
      grace_(grace),
      short_job_(short_job) {
  threads = std::max<std::size_t>(1, threads);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

BoundedThreadPool::~BoundedThreadPool() { shutdown(); }

void BoundedThreadPool::enqueue(std::function<void()> fn) {
  std::unique_lock lock(mutex_);
  has_room_.wait(lock, [this] { return jobs_.size() < max_queued_ || shutdown_; });
  jobs_.push_back(std::move(fn));
  // With every place taken, a finishing thread takes the job itself; an
  // idle thread is woken then only to watch for the next expiry.
  const bool wake = may_start(Clock::now()) || !timer_armed_;
  lock.unlock();
  if (wake) has_job_.notify_one();
}

bool BoundedThreadPool::has_waiting_jobs() {
  std::lock_guard lock(mutex_);
  return !jobs_.empty();
}

void BoundedThreadPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (shutdown_ && threads_.empty()) return;
    shutdown_ = true;
  }
  has_job_.notify_all();
  has_room_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void BoundedThreadPool::note_job_cpu(std::chrono::nanoseconds cpu) {
  // An average over about the last 16 jobs noted.
  const std::int64_t before = typical_cpu_.load(std::memory_order_relaxed);
  typical_cpu_.store(before + (cpu.count() - before) / 16, std::memory_order_relaxed);
}

bool BoundedThreadPool::may_start(Clock::time_point now) const {
  if (running_limit_ == 0 || typical_cpu_.load(std::memory_order_relaxed) < short_job_.count()) {
    return true;
  }
  const Clock::time_point counted_since = now - grace_;
  std::size_t counted = 0;
  for (const Clock::time_point t : running_) {
    if (t > counted_since && ++counted >= running_limit_) return false;
  }
  return true;
}

BoundedThreadPool::Clock::time_point BoundedThreadPool::next_expiry(Clock::time_point now) const {
  Clock::time_point earliest = now + grace_;
  for (const Clock::time_point t : running_) {
    if (t + grace_ > now) earliest = std::min(earliest, t + grace_);
  }
  return earliest;
}

void BoundedThreadPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    for (;;) {
      if (jobs_.empty()) {
        if (shutdown_) return;  // shut down and drained
        has_job_.wait(lock);
        continue;
      }
      const Clock::time_point now = Clock::now();
      if (may_start(now)) break;
      // Every place taken: one idle thread waits for the earliest running
      // job to stop counting, the others until woken.
      if (timer_armed_) {
        has_job_.wait(lock);
      } else {
        timer_armed_ = true;
        has_job_.wait_until(lock, next_expiry(now));
        timer_armed_ = false;
      }
    }
    std::function<void()> fn = std::move(jobs_.front());
    jobs_.pop_front();
    const Clock::time_point started = Clock::now();
    running_.push_back(started);
    has_room_.notify_one();
    // A place that opened by expiry may leave room for more than this one.
    if (!jobs_.empty() && (may_start(started) || !timer_armed_)) has_job_.notify_one();
    lock.unlock();
    fn();
    fn = nullptr;  // its captures go before the next job
    lock.lock();
    const auto it = std::find(running_.begin(), running_.end(), started);
    if (it != running_.end()) {
      *it = running_.back();
      running_.pop_back();
    }
  }
}

}  // namespace orvalis
