// Where the local account store's tables live (users, clinics, memberships
// and display devices: `users.db`):
//   1. an explicit DSN (DbTarget::dsn): PostgreSQL with it;
//   2. configured backend "postgresql": the request session's db_url
//      (DbTarget::session_db_url) when set, else POSTGRES_DSN;
//   3. otherwise the SQLite file USERS_DATABASE_PATH.
// Only `dsn` and `session_db_url` of a DbTarget matter here; the clinic
// fields are ignored.
#pragma once

#include <filesystem>

#include "data/db_backend.h"
#include "data/db_target.h"

namespace orvalis {

inline ConnectionOptions account_db_options(const std::filesystem::path& users_db_path,
                                            const DbTarget& target) {
  ConnectionOptions options;
  options.sqlite_path = users_db_path;
  options.dsn = target.dsn;
  options.session_db_url = target.session_db_url;
  return options;
}

}  // namespace orvalis
