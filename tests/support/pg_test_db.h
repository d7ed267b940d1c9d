// The real servers the tests need, and what to do when one is missing.
//
// scripts/test starts a throwaway PostgreSQL and exports ORVALIS_TEST_PG_DSN
// (the test role's URI) and ORVALIS_TEST_PG_ADMIN_DSN (a superuser's). Tests
// that need it skip without it on a developer's machine, but fail when
// ORVALIS_REQUIRE_SERVERS is set (CI): there nothing that needs a server
// may skip.
#pragma once

#include <optional>
#include <string>

namespace orvalis::testing {

// The environment variable's value; nullopt when unset or empty.
std::optional<std::string> env_value(const char* name);
// True when ORVALIS_REQUIRE_SERVERS is set.
bool servers_required();
bool pg_available();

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

// Runs one statement outside any transaction on `dsn` (CREATE/DROP
// DATABASE cannot run inside one), with at most one text parameter ($1);
// the first value of the first row, or "". Throws std::runtime_error on
// failure.
std::string pg_admin_query(const std::string& dsn, const std::string& sql,
                           const std::optional<std::string>& param = std::nullopt);

// A database of its own on the test server (one per test, since tests run
// in parallel), owned by the test role and dropped, with any connection
// still open, at the end. Only when pg_available().
class PgTestDatabase {
 public:
  PgTestDatabase();
  ~PgTestDatabase();
  PgTestDatabase(const PgTestDatabase&) = delete;
  PgTestDatabase& operator=(const PgTestDatabase&) = delete;

  // Key-value DSN of this database for the test role.
  const std::string& dsn() const { return dsn_; }
  // The same as a postgresql:// URI (what sign-in leaves in a session).
  const std::string& uri() const { return uri_; }
  const std::string& name() const { return name_; }
  const std::string& admin_dsn() const { return admin_dsn_; }

  // Server-side sessions currently connected to this database.
  int connection_count() const;

 private:
  std::string admin_dsn_;
  std::string name_;
  std::string dsn_;
  std::string uri_;
};

}  // namespace orvalis::testing
