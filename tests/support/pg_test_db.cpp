/*
 * Finds the test PostgreSQL server through environment variables and gives each PgTestDatabase a
 * database of its own. The constructor makes a name, derives the DSN and URI for it from the test
 * role's DSN, and creates the database last; the destructor drops it. Creating, dropping and
 * counting sessions all go through pg_admin_query(), which opens and closes its own connection per
 * call.
 */
#include "support/pg_test_db.h"

#include <libpq-fe.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <stdexcept>

namespace orvalis::testing {

std::optional<std::string> env_value(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool servers_required() { return env_value("ORVALIS_REQUIRE_SERVERS").has_value(); }

// Both are needed because the PgTestDatabase constructor dereferences both values.
bool pg_available() {
  return env_value("ORVALIS_TEST_PG_DSN") && env_value("ORVALIS_TEST_PG_ADMIN_DSN");
}

std::string pg_admin_query(const std::string& dsn, const std::string& sql,
                           const std::optional<std::string>& param) {
  PGconn* conn = PQconnectdb(dsn.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // Copied first, since PQfinish frees the message.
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
  // Copied before PQclear, which frees the text along with the result.
  std::string err = PQresultErrorMessage(res);
  PQclear(res);
  PQfinish(conn);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    throw std::runtime_error("admin statement failed: " + err);
  }
  return out;
}

PgTestDatabase::PgTestDatabase() : admin_dsn_(*env_value("ORVALIS_TEST_PG_ADMIN_DSN")) {
  const std::string app_dsn = *env_value("ORVALIS_TEST_PG_DSN");
  std::random_device rd;
  char name[64];
  // The process id and 64 random bits keep parallel tests apart. With pid 12345 the name has 32
  // characters, within PostgreSQL's 63, and its lower-case letters, digits and underscores need no
  // quoting.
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
  std::string user, password, host, port;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || *o->val == '\0') continue;
    const std::string key = o->keyword;
    // Left out here because the new database's name is appended after the loop.
    if (key == "dbname") continue;
    if (key == "user") user = o->val;
    if (key == "password") password = o->val;
    if (key == "host" || key == "hostaddr") host = o->val;
    if (key == "port") port = o->val;
    dsn_ += key + "='" + o->val + "' ";
  }
  PQconninfoFree(opts);
  dsn_ += "dbname='" + name_ + "'";
  uri_ = "postgresql://" + user + (password.empty() ? "" : ":" + password) + "@" + host +
         (port.empty() ? "" : ":" + port) + "/" + name_;
  // CREATE DATABASE takes no parameters, so the name is joined into the text.
  pg_admin_query(admin_dsn_, "CREATE DATABASE " + name_ + (user.empty() ? "" : " OWNER " + user));
}

PgTestDatabase::~PgTestDatabase() {
  // An exception leaving a destructor would end the test program, so a failed drop is ignored.
  try {
    pg_admin_query(admin_dsn_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (...) {
  }
}

int PgTestDatabase::connection_count() const {
  return std::stoi(pg_admin_query(
      admin_dsn_, "SELECT count(*) FROM pg_stat_activity WHERE datname = $1", name_));
}

}  // namespace orvalis::testing
