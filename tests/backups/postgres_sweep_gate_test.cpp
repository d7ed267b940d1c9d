// The sweep gate across processes: two PostgresSweepGate objects on one
// database stand for two app servers (each holds its own connection, as a
// process would).
#include "backups/postgres_sweep_gate.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "backups/backup_fixture.h"
#include "support/pg_test_db.h"

namespace orvalis {
namespace {

// Sessions of `db` waiting for an advisory lock.
int advisory_waiters(const testing::PgTestDatabase& db) {
  return std::stoi(testing::pg_admin_query(
      db.admin_dsn(),
      "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
      "WHERE l.locktype = 'advisory' AND NOT l.granted AND a.datname = $1",
      db.name()));
}

class PostgresSweepGateTest : public testing::BackupFixture {
 protected:
  void SetUp() override {
    ORVALIS_REQUIRE_PG();
    db_ = std::make_unique<testing::PgTestDatabase>();
  }
  std::unique_ptr<testing::PgTestDatabase> db_;
};

TEST_F(PostgresSweepGateTest, AnotherServerInsideMakesTheTimersSweepSkip) {
  PostgresSweepGate here(db_->uri());
  PostgresSweepGate there(db_->uri());
  ASSERT_TRUE(there.enter_unless_held_elsewhere());
  EXPECT_FALSE(here.enter_unless_held_elsewhere());
  there.leave();
  ASSERT_TRUE(here.enter_unless_held_elsewhere());
  here.leave();
  // Leaving ends the transaction that held the lock: no session stays open.
  EXPECT_EQ(db_->connection_count(), 0);
}

TEST_F(PostgresSweepGateTest, EnterWaitsForTheOtherServer) {
  PostgresSweepGate here(db_->uri());
  PostgresSweepGate there(db_->uri());
  there.enter();
  auto entered = std::async(std::launch::async, [&] {
    here.enter();
    here.leave();
  });
  // Wait until `here` is queued on the lock, then let it in.
  while (advisory_waiters(*db_) == 0) std::this_thread::yield();
  there.leave();
  entered.get();
}

TEST_F(PostgresSweepGateTest, AnUnreachableDatabaseFailsTheSweepAndFreesTheGate) {
  PostgresSweepGate gate("postgresql://orvalis@127.0.0.1:9/nada?connect_timeout=2");
  EXPECT_THROW((void)gate.enter_unless_held_elsewhere(), DbError);
  // The process part of the gate was let go: a second try fails the same way.
  EXPECT_THROW(gate.enter(), DbError);
}

TEST_F(PostgresSweepGateTest, TheServiceSkipsTheSweepWhileAnotherServerSweeps) {
  PostgresSweepGate here(db_->uri());
  PostgresSweepGate there(db_->uri());
  config().DATABASE_BACKEND = "postgresql";
  config().POSTGRES_DSN = db_->uri();
  use_gate(here);
  ASSERT_TRUE(there.enter_unless_held_elsewhere());
  EXPECT_FALSE(service().ejecutar_backup_si_nadie_mas().has_value());
  EXPECT_TRUE(backup_names().empty());
  there.leave();
  const auto made = service().ejecutar_backup_si_nadie_mas();
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->cantidad, 1);
}

}  // namespace
}  // namespace orvalis
