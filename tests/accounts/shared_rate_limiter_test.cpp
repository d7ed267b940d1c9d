// The request limits counted in PostgreSQL: two limiters on one database
// stand for two app servers behind one proxy.
#include "accounts/shared_rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "support/pg_test_db.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

class SharedRateLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVALIS_REQUIRE_PG();
    db_ = std::make_unique<testing::PgTestDatabase>();
  }
  SharedRateLimiter limiter(std::string dsn = {}) {
    return SharedRateLimiter(dsn.empty() ? db_->uri() : dsn, logger_, [this] { return now_; });
  }

  // Ten seconds into a calendar minute.
  Clock::time_point now_ = Clock::time_point{} + 1'000'000 * 60s + 10s;
  std::ostringstream log_;
  Logger logger_{log_};
  std::unique_ptr<testing::PgTestDatabase> db_;
  const RateLimit ten_ = RateLimit::parse("10 per minute");
};

TEST_F(SharedRateLimiterTest, ServersShareOneCountPerKeyAndWindow) {
  SharedRateLimiter a = limiter();
  SharedRateLimiter b = limiter();
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE((i % 2 ? a : b).hit("auth.login POST 1.2.3.4", ten_)) << i;
  }
  EXPECT_FALSE(a.hit("auth.login POST 1.2.3.4", ten_));
  EXPECT_FALSE(b.hit("auth.login POST 1.2.3.4", ten_));
  EXPECT_TRUE(b.hit("auth.login POST 5.6.7.8", ten_));  // another client counts apart

  now_ += 49s;  // still the same calendar minute
  EXPECT_FALSE(a.hit("auth.login POST 1.2.3.4", ten_));
  now_ += 1s;  // the next one
  EXPECT_TRUE(b.hit("auth.login POST 1.2.3.4", ten_));
  EXPECT_TRUE(log_.str().empty()) << log_.str();
}

TEST_F(SharedRateLimiterTest, AServerWhoseClockIsBehindCountsIntoTheNewestWindow) {
  SharedRateLimiter ahead = limiter();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ahead.hit("k", ten_));
  Clock::time_point behind_now = now_ - 60s;
  SharedRateLimiter behind(db_->uri(), logger_, [&] { return behind_now; });
  // Its older window does not start the count afresh.
  EXPECT_FALSE(behind.hit("k", ten_));
}

TEST_F(SharedRateLimiterTest, WithoutPostgresqlTheLimitHoldsInTheProcess) {
  // Nothing listens on port 9 of loopback.
  SharedRateLimiter alone = limiter("postgresql://orvalis@127.0.0.1:9/nada?connect_timeout=2");
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(alone.hit("k", ten_)) << i;
  EXPECT_FALSE(alone.hit("k", ten_));
  // One log entry for the whole outage, not one per request.
  const std::string log = log_.str();
  const std::string entry = "se cuenta en este servidor";
  const auto first = log.find(entry);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(entry, first + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace orvalis
