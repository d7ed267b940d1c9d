#include "web/rate_limiter.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvalis {
namespace {

using namespace std::chrono_literals;

TEST(RateLimitTest, ParsesLimits) {
  const RateLimit ten = RateLimit::parse("10 per minute");
  EXPECT_EQ(ten.count, 10);
  EXPECT_EQ(ten.period, 60s);
  EXPECT_EQ(RateLimit::parse("5/hour").period, 3600s);
  EXPECT_EQ(RateLimit::parse(" 1 per second ").period, 1s);
  for (const char* bad : {"", "per minute", "0 per minute", "10 per week", "10 minute", "x/day"}) {
    EXPECT_THROW(RateLimit::parse(bad), std::invalid_argument) << bad;
  }
}

TEST(RateLimiterTest, RefusesBeyondTheLimitUntilTheWindowEnds) {
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  RateLimiter limiter([&] { return now; });
  const RateLimit limit = RateLimit::parse("10 per minute");
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.hit("login 1.2.3.4", limit)) << i;
  EXPECT_FALSE(limiter.hit("login 1.2.3.4", limit));
  EXPECT_TRUE(limiter.hit("login 5.6.7.8", limit));  // another address counts apart
  now += 59s;
  EXPECT_FALSE(limiter.hit("login 1.2.3.4", limit));
  now += 1s;
  EXPECT_TRUE(limiter.hit("login 1.2.3.4", limit));
}

TEST(RateLimiterTest, ForgetsOldWindowsUnderManyAddresses) {
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  RateLimiter limiter([&] { return now; });
  const RateLimit one = RateLimit::parse("1 per minute");
  for (int i = 0; i < 20000; ++i) {
    EXPECT_TRUE(limiter.hit("k" + std::to_string(i), one));
    if (i % 1000 == 0) now += 61s;
  }
  EXPECT_FALSE(limiter.hit("k19999", one));
}

}  // namespace
}  // namespace orvalis
