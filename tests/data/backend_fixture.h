// "Both backends" for the data-layer tests: a temporary data directory for
// SQLite, and a fresh PostgreSQL database per test on the throwaway server
// that scripts/test starts (ORVALIS_TEST_PG_DSN, ORVALIS_TEST_PG_ADMIN_DSN).
//
// Without those variables PostgreSQL tests skip, unless
// ORVALIS_REQUIRE_SERVERS is set (CI), where they fail instead.
//
// Usage:
//   class MyTest : public orvalis::testing::BackendTest {};
//   TEST_P(MyTest, Something) { Database db(config()); ... }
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
#include <libpq-fe.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "data/db_backend.h"
#include "shell/config.h"

namespace orvalis::testing {

inline std::optional<std::string> env_value(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

inline bool servers_required() { return env_value("ORVALIS_REQUIRE_SERVERS").has_value(); }
inline bool pg_available() {
  return env_value("ORVALIS_TEST_PG_DSN") && env_value("ORVALIS_TEST_PG_ADMIN_DSN");
}

// In a void function (SetUp, a TEST body): skip, or fail under CI, when the
// test PostgreSQL server is not there.
#define ORVALIS_REQUIRE_PG()                                                           \
  do {                                                                                 \
    if (!::orvalis::testing::pg_available()) {                                         \
      if (::orvalis::testing::servers_required()) {                                    \
        FAIL() << "ORVALIS_REQUIRE_SERVERS is set but ORVALIS_TEST_PG_DSN is missing"; \
      }                                                                                \
      GTEST_SKIP() << "no test PostgreSQL server (ORVALIS_TEST_PG_DSN unset)";         \
    }                                                                                  \
  } while (0)

// A fresh folder under the system's temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string templ = (std::filesystem::temp_directory_path() / "orvalis-data-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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

// Runs one statement outside any transaction on `dsn` (CREATE/DROP
// DATABASE cannot run inside one). Throws std::runtime_error on failure.
inline std::string pg_admin_query(const std::string& dsn, const std::string& sql,
                                  const std::optional<std::string>& param = std::nullopt) {
  PGconn* conn = PQconnectdb(dsn.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("admin connection failed: " + msg);
  }
  const char* values[1] = {param ? param->c_str() : nullptr};
  PGresult* res =
      PQexecParams(conn, sql.c_str(), param ? 1 : 0, nullptr, values, nullptr, nullptr, 0);
  const auto st = PQresultStatus(res);
  std::string out;
  if (st == PGRES_TUPLES_OK && PQntuples(res) > 0) out = PQgetvalue(res, 0, 0);
  std::string err = PQresultErrorMessage(res);
  PQclear(res);
  PQfinish(conn);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    throw std::runtime_error("admin statement failed: " + err);
  }
  return out;
}

// A database of its own on the test server, owned by the test role and
// dropped (with any connection still open) at the end.
class PgTestDatabase {
 public:
  PgTestDatabase() : admin_dsn_(*env_value("ORVALIS_TEST_PG_ADMIN_DSN")) {
    const std::string app_dsn = *env_value("ORVALIS_TEST_PG_DSN");
    std::random_device rd;
    char name[64];
    std::snprintf(name, sizeof name, "orvalis_t_%d_%08x%08x", static_cast<int>(::getpid()), rd(),
                  rd());
    name_ = name;

    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(app_dsn.c_str(), &err);
    if (opts == nullptr) {
      std::string msg = err ? err : "bad ORVALIS_TEST_PG_DSN";
      PQfreemem(err);
      throw std::runtime_error(msg);
    }
    std::string user;
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
      if (o->val == nullptr || *o->val == '\0' || std::string(o->keyword) == "dbname") continue;
      if (std::string(o->keyword) == "user") user = o->val;
      dsn_ += std::string(o->keyword) + "='" + o->val + "' ";
    }
    PQconninfoFree(opts);
    dsn_ += "dbname='" + name_ + "'";
    pg_admin_query(admin_dsn_, "CREATE DATABASE " + name_ + (user.empty() ? "" : " OWNER " + user));
  }
  ~PgTestDatabase() {
    try {
      pg_admin_query(admin_dsn_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
    }
  }
  PgTestDatabase(const PgTestDatabase&) = delete;
  PgTestDatabase& operator=(const PgTestDatabase&) = delete;

  // Key-value DSN of this database for the test role.
  const std::string& dsn() const { return dsn_; }
  const std::string& name() const { return name_; }
  const std::string& admin_dsn() const { return admin_dsn_; }

  // Server-side sessions currently connected to this database.
  int connection_count() const {
    return std::stoi(pg_admin_query(
        admin_dsn_, "SELECT count(*) FROM pg_stat_activity WHERE datname = $1", name_));
  }

 private:
  std::string admin_dsn_;
  std::string name_;
  std::string dsn_;
};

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

  TempFolder dir_;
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
