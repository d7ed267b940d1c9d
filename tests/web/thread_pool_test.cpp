/*
 * Checks BoundedThreadPool from outside, by holding some jobs open and watching which others
 * manage to start. HeldJob is the tool for this: its job signals its start and then blocks, so the
 * test decides when a place becomes free. Short waits of 50 or 100 ms stand for "not started",
 * while waits of 5 s leave room for slow machines. The last test uses counters under load instead.
 */
#include "web/thread_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace orvalis {
namespace {

using namespace std::chrono_literals;

// A job that reports when it starts and runs until released.
class HeldJob {
 public:
  std::function<void()> job() {
    // The lambda holds a pointer to this HeldJob, so the object must stay in place while the job
    // runs. It can run once only: a second set_value() on started_ would throw.
    return [this] {
      started_.set_value();
      release_future_.wait();
    };
  }
  bool started_within(std::chrono::milliseconds wait) {
    return started_future_.wait_for(wait) == std::future_status::ready;
  }
  void release() {
    // call_once allows a second release, as in the first test, whose closing loop reaches jobs 0
    // and 1 again.
    std::call_once(released_, [this] { release_.set_value(); });
  }

 private:
  std::promise<void> started_;
  std::future<void> started_future_ = started_.get_future();
  std::promise<void> release_;
  std::shared_future<void> release_future_ = release_.get_future().share();
  std::once_flag released_;
};

TEST(BoundedThreadPoolTest, RunsAtMostTheLimitAtOnceAndStartsWaitingJobsInTheOrderTheyCame) {
  std::vector<HeldJob> jobs(4);
  {
    BoundedThreadPool pool(8, 16, 2, 1h, 0us);
    for (HeldJob& j : jobs) pool.enqueue(j.job());
    ASSERT_TRUE(jobs[0].started_within(5s));
    ASSERT_TRUE(jobs[1].started_within(5s));
    // Threads to spare, but no place: the third waits.
    EXPECT_FALSE(jobs[2].started_within(100ms));

    jobs[0].release();
    EXPECT_TRUE(jobs[2].started_within(5s));
    EXPECT_FALSE(jobs[3].started_within(100ms));
    jobs[1].release();
    EXPECT_TRUE(jobs[3].started_within(5s));
    for (HeldJob& j : jobs) j.release();
  }
}

TEST(BoundedThreadPoolTest, AJobRunningLongerThanTheGraceNoLongerHoldsTheNextOneBack) {
  HeldJob stuck, next;
  BoundedThreadPool pool(4, 16, 1, 300ms, 0us);
  pool.enqueue(stuck.job());
  ASSERT_TRUE(stuck.started_within(5s));
  pool.enqueue(next.job());
  // Started once the stuck job has run for the grace, though it never
  // ends; and not before.
  EXPECT_FALSE(next.started_within(50ms));
  EXPECT_TRUE(next.started_within(5s));
  stuck.release();
  next.release();
}

TEST(BoundedThreadPoolTest, TheLimitHoldsOnlyWhileJobsTakeLongerThanShortOnes) {
  BoundedThreadPool pool(4, 16, 1, 1h, 250us);
  const auto report = [&](std::chrono::microseconds cpu) {
    for (int i = 0; i < 200; ++i) pool.note_job_cpu(cpu);
  };
  report(5ms);
  HeldJob first, second;
  pool.enqueue(first.job());
  ASSERT_TRUE(first.started_within(5s));
  pool.enqueue(second.job());
  EXPECT_FALSE(second.started_within(100ms));

  // Jobs shorter than a time slice: nothing to gain from waiting.
  report(20us);
  HeldJob third;
  pool.enqueue(third.job());
  // The first job still holds the only place, so the third can start only because the limit no
  // longer applies.
  EXPECT_TRUE(third.started_within(5s));
  first.release();
  second.release();
  third.release();
}

TEST(BoundedThreadPoolTest, ManyJobsFromManyThreadsAllRunNeverMoreThanTheLimitAtOnce) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  {
    BoundedThreadPool pool(16, 64, 3, 1h, 0us);
    std::vector<std::thread> producers;
    for (int p = 0; p < 8; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
          pool.enqueue([&] {
            const int now = ++running;
            int seen = most.load();
            // Raises the maximum without a lock. When another job changed it in between, the
            // failed exchange reloads seen and the comparison is made again, so a higher value is
            // not overwritten by a lower one.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            --running;
            ++done;
          });
        }
      });
    }
    for (std::thread& t : producers) t.join();
  }  // shutting down runs what is still queued
  EXPECT_EQ(done.load(), 8 * 500);
  EXPECT_LE(most.load(), 3);
}

}  // namespace
}  // namespace orvalis
