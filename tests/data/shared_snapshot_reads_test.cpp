// Reads split into parts on several PostgreSQL connections under one
// snapshot: every part is read once, all of them see the leader's snapshot
// (not a row written after it), a part that fails on a helper is read again,
// and an error on the leader reaches the caller without leaving anything
// running.

#include "data/shared_snapshot_reads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/backend_fixture.h"
#include "data/clinical_db.h"

namespace orvalis {
namespace {

class SharedSnapshotReadsTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db_ = std::make_unique<ClinicalDb>(config());
    db_->get_connection(DbTarget::none(), [](CompatConnection& conn) {
      conn.execute("CREATE TABLE numeros (n integer)");
      conn.execute("INSERT INTO numeros SELECT generate_series(1, 1000)");
    });
  }

  struct Lectura {
    std::mutex mu;
    std::vector<std::int64_t> cuentas = std::vector<std::int64_t>(kPartes, -1);
    std::vector<int> veces = std::vector<int>(kPartes, 0);
    std::set<std::int64_t> conexiones;  // backend pids that read a part
  };

  // Counts each part's numbers (n % kPartes == i) on whatever connection
  // reads it; `antes(conn, i, on_leader)` runs first and may throw.
  template <typename Antes>
  void leer(Lectura& l, Antes antes, bool escribir_despues_del_snapshot = false) {
    SharedSnapshotReads lectura(*db_, DbTarget::none());
    db_->get_connection(DbTarget::none(), [&](CompatConnection& conn) {
      SharedSnapshotReads::start_repeatable_read(conn);
      // The snapshot is taken at the first query.
      const std::int64_t lider = backend_pid(conn);
      if (escribir_despues_del_snapshot) {
        db_->get_connection(DbTarget::none(), [](CompatConnection& otra) {
          otra.execute("INSERT INTO numeros SELECT generate_series(1001, 1500)");
        });
      }
      lectura.start(conn, kPartes - 1);
      lectura.run(conn, kPartes, [&](CompatConnection& c, std::size_t i) {
        const std::int64_t pid = backend_pid(c);
        antes(c, i, pid == lider);
        const std::int64_t n =
            c.execute("SELECT count(*) FROM numeros WHERE n % ? = ?",
                      {static_cast<std::int64_t>(kPartes), static_cast<std::int64_t>(i)})
                .fetchone()
                .value()[0]
                .as_int();
        std::lock_guard<std::mutex> lock(l.mu);
        l.cuentas[i] = n;
        ++l.veces[i];
        l.conexiones.insert(pid);
      });
    });
  }

  static std::int64_t backend_pid(CompatConnection& c) {
    return c.execute("SELECT pg_backend_pid()").fetchone().value()[0].as_int();
  }

  static constexpr std::size_t kPartes = 4;
  std::unique_ptr<ClinicalDb> db_;
};

TEST_P(SharedSnapshotReadsTest, EveryPartIsReadOnceUnderTheLeadersSnapshot) {
  Lectura l;
  // The leader's first part waits, so the helpers take the others.
  leer(
      l,
      [](CompatConnection& c, std::size_t i, bool) {
        if (i == 0) c.execute("SELECT pg_sleep(0.5)");
      },
      /*escribir_despues_del_snapshot=*/true);
  EXPECT_EQ(l.cuentas, (std::vector<std::int64_t>{250, 250, 250, 250}));
  EXPECT_EQ(l.veces, (std::vector<int>{1, 1, 1, 1}));
  EXPECT_GT(l.conexiones.size(), 1u) << "no helper read a part";
}

TEST_P(SharedSnapshotReadsTest, APartThatFailsOnAHelperIsReadAgain) {
  Lectura l;
  std::atomic<bool> fallo{false};
  leer(l, [&](CompatConnection& c, std::size_t i, bool en_el_lider) {
    if (i == 0) {
      c.execute("SELECT pg_sleep(0.5)");
    } else if (!en_el_lider && !fallo.exchange(true)) {
      throw DbError(Backend::kPostgresql, "XX000", "helper lost");
    }
  });
  EXPECT_TRUE(fallo) << "no part ran on a helper";
  EXPECT_EQ(l.cuentas, (std::vector<std::int64_t>{250, 250, 250, 250}));
  EXPECT_EQ(l.veces, (std::vector<int>{1, 1, 1, 1}));
}

TEST_P(SharedSnapshotReadsTest, AnErrorOnTheLeaderReachesTheCaller) {
  Lectura l;
  EXPECT_THROW(leer(l,
                    [](CompatConnection&, std::size_t i, bool) {
                      if (i == 0) throw std::runtime_error("leader lost");
                    }),
               std::runtime_error);
  EXPECT_EQ(l.veces[0], 0);
  for (std::size_t i = 1; i < kPartes; ++i) EXPECT_LE(l.veces[i], 1);
}

INSTANTIATE_TEST_SUITE_P(PostgreSQL, SharedSnapshotReadsTest,
                         ::testing::Values(Backend::kPostgresql), testing::backend_param_name);

}  // namespace
}  // namespace orvalis
