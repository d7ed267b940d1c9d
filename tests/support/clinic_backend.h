// Route tests that run once on the clinic's SQLite file and once on a
// throwaway PostgreSQL database named by the session's db_url: derive from
// ClinicBackendTest and instantiate with kClinicBackends.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "data/db_target.h"
#include "support/pg_test_db.h"

namespace orvalis::testing {

class ClinicBackendTest : public ::testing::TestWithParam<std::string> {
 protected:
  // On the PostgreSQL run makes the database (or fails or skips, as
  // ORVALIS_REQUIRE_PG does). A derived SetUp calls it first and returns
  // when IsSkipped() or HasFatalFailure().
  void SetUp() override {
    if (GetParam() != "postgresql") return;
    ORVALIS_REQUIRE_PG();
    pg_ = std::make_unique<PgTestDatabase>();
    db_url_ = pg_->uri();
  }

  // The session keys that send a signed-in client to this run's database.
  std::map<std::string, std::string> backend_keys() const {
    if (!db_url_) return {};
    return {{"db_url", *db_url_}};
  }
  // The database a session of `clinica` routes to on this run.
  DbTarget target(const std::string& clinica = "1") const {
    return DbTarget::for_request(db_url_, clinica);
  }

  std::unique_ptr<PgTestDatabase> pg_;
  std::optional<std::string> db_url_;
};

inline const auto kClinicBackends = ::testing::Values("sqlite", "postgresql");
inline std::string backend_name(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

}  // namespace orvalis::testing
