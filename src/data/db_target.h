// Where a clinical-database operation goes, passed explicitly by the caller
// (derived from the request context by the web layer; DbTarget::none() for
// work outside any request, such as the backup thread).
//
// Routing precedence (ClinicalDb::get_connection):
//   1. `dsn`: PostgreSQL with exactly that DSN; nothing else counts.
//   2. `session_db_url`, when no `clinica_id` is given: PostgreSQL with it.
//   3. A SQLite tenant file, data/tenant_<clinic>.db, of `clinica_id` when
//      given, else of `user_clinica_id` when a user is signed in;
//   4. otherwise the default clinical database (DATABASE_PATH).
// With the configured backend "postgresql" the SQLite file of 3 and 4 is
// ignored by the compatibility layer, which connects to `session_db_url` or
// else POSTGRES_DSN (see open_connection).
//
// Empty `dsn`, `clinica_id` and `session_db_url` count as absent. A present
// `user_clinica_id` means "a user is signed in" and is used as it is.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace orvalis {

struct DbTarget {
  // Explicit PostgreSQL connection string (the display routes).
  std::optional<std::string> dsn;
  // Explicit clinic (the display routes, the appointment feed).
  std::optional<std::string> clinica_id;
  // The request session's `db_url`; unset outside a request.
  std::optional<std::string> session_db_url;
  // The signed-in user's active clinic (session `active_clinica_id`); unset
  // when nobody is signed in or outside a request.
  std::optional<std::string> user_clinica_id;

  // No request, no explicit target: the default clinical database.
  static DbTarget none() { return {}; }
  // A request: the session's db_url (may be empty) and the signed-in user's
  // clinic (nullopt when nobody is signed in).
  static DbTarget for_request(std::optional<std::string> session_db_url,
                              std::optional<std::string> user_clinica_id) {
    DbTarget t;
    t.session_db_url = std::move(session_db_url);
    t.user_clinica_id = std::move(user_clinica_id);
    return t;
  }

  // Copies with an explicit clinic or DSN added (empty values change nothing).
  DbTarget with_clinica(std::optional<std::string> id) const {
    DbTarget t = *this;
    if (id && !id->empty()) t.clinica_id = std::move(id);
    return t;
  }
  DbTarget with_dsn(std::optional<std::string> d) const {
    DbTarget t = *this;
    if (d && !d->empty()) t.dsn = std::move(d);
    return t;
  }
};

}  // namespace orvalis
