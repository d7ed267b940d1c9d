// "Both backends" for the data-layer tests: a temporary data directory for
// SQLite, and a fresh PostgreSQL database per test on the throwaway server
// that scripts/test starts (ORVALIS_TEST_PG_DSN, ORVALIS_TEST_PG_ADMIN_DSN).
//
// Without those variables PostgreSQL tests skip, unless
// ORVALIS_REQUIRE_SERVERS is set (CI), where they fail instead.
//
// Usage:
//   class MyTest : public orvalis::testing::BackendTest {};
//   TEST_P(MyTest, Something) { ClinicalDb db(config()); ... }
//   ORVALIS_BOTH_BACKENDS(MyTest);
//
// A derived fixture's SetUp calls BackendTest::SetUp() first and returns
// when IsSkipped() || HasFatalFailure().
//
// For the PostgreSQL parameter the configuration says DATABASE_BACKEND
// "postgresql" with POSTGRES_DSN set to the test's own database, so every
// routing (DbTarget::none() included) lands there; pg_dsn() gives it for
// explicit targets.
#pragma once

#include <gtest/gtest.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "data/db_backend.h"
#include "shell/config.h"
#include "support/pg_test_db.h"
#include "support/temp_dir.h"

namespace orvalis::testing {

// A test configuration rooted at `data_dir` (SQLite backend).
inline Config test_config(const std::filesystem::path& data_dir) {
  Config c;
  c.DATA_DIR = data_dir;
  c.DATABASE_PATH = data_dir / "historia_clinica.db";
  c.USERS_DATABASE_PATH = data_dir / "users.db";
  c.BACKUP_DIR = data_dir / "backups";
  c.UPLOAD_FOLDER = data_dir / "uploads" / "estudios";
  c.DATABASE_BACKEND = "sqlite";
  return c;
}

// Parameterised over the two backends; see the top of this file.
class BackendTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    config_ = test_config(dir_.path());
    if (GetParam() == Backend::kPostgresql) {
      ORVALIS_REQUIRE_PG();
      pg_ = std::make_unique<PgTestDatabase>();
      config_.DATABASE_BACKEND = "postgresql";
      config_.POSTGRES_DSN = pg_->dsn();
    }
  }

  Backend backend() const { return GetParam(); }
  bool is_pg() const { return GetParam() == Backend::kPostgresql; }
  const Config& config() const { return config_; }
  Config& mutable_config() { return config_; }
  const std::filesystem::path& data_dir() const { return dir_.path(); }
  // The test's PostgreSQL database (PostgreSQL parameter only).
  const PgTestDatabase& pg() const { return *pg_; }
  const std::string& pg_dsn() const { return pg_->dsn(); }

  // A scoped use on the test's default database of this backend.
  template <typename Block>
  decltype(auto) with_connection(Block&& block) const {
    return get_connection(config_, ConnectionOptions{}, std::forward<Block>(block));
  }

  TempDir dir_;
  Config config_;
  std::unique_ptr<PgTestDatabase> pg_;
};

inline std::string backend_param_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kPostgresql ? "PostgreSQL" : "SQLite";
}

#define ORVALIS_BOTH_BACKENDS(Suite)                                                   \
  INSTANTIATE_TEST_SUITE_P(                                                            \
      Backends, Suite,                                                                 \
      ::testing::Values(::orvalis::Backend::kSqlite, ::orvalis::Backend::kPostgresql), \
      ::orvalis::testing::backend_param_name)

}  // namespace orvalis::testing
