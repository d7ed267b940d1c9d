/*
 * Checks the three steps of signing in through the central server: which server addresses may
 * receive a password, how database credentials become a connection URI, and how the login reply
 * becomes a grant or a refusal. The URI is checked by letting libpq parse it again, so the test
 * follows the reader's rules and not only the writer's. The login tests run CentralLogin against a
 * fake server and inspect both the result and the request it received.
 */
#include "accounts/central_login.h"

#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sstream>

#include <map>

#include "support/fake_central.h"

namespace orvalis {
namespace {

using nlohmann::json;
using testing::FakeCentral;

// The keyword/value pairs libpq reads from a connection string.
std::map<std::string, std::string> parse_conninfo(const std::string& uri) {
  // PQconninfoParse returns null on failure and may put an allocated message in `error`. That
  // message can itself be null when memory runs out, hence the "?" fallback. It is copied into the
  // map before being freed.
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  std::map<std::string, std::string> out;
  if (options == nullptr) {
    out["error"] = error ? error : "?";
    PQfreemem(error);
    return out;
  }
  // The array ends with an entry whose keyword is null. Options the string does not mention have a
  // null value and are skipped, so the map holds only what the URI really sets.
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (o->val) out[o->keyword] = o->val;
  }
  PQconninfoFree(options);
  return out;
}

TEST(CentralLoginTest, TransportCheckAllowsHttpsAndThisComputerOnly) {
  const struct {
    const char* url;
    bool secure;
  } cases[] = {
      {"https://central.example", true},
      {"HTTPS://central.example:8443/base", true},
      {"http://localhost:5050", true},
      {"http://LOCALHOST", true},
      {"http://127.0.0.1:5050/x", true},
      {"http://127.0.0.2:5050", false},
      {"http://central.example", false},
      {"http://localhost.central.example", false},
      {"http://localhost@central.example", false},
      {"http://user:pw@localhost:1", true},
      {"http://[::1]:5050", false},
      {"ftp://localhost", true},  // the client speaks only http(s); see HttpClient
      {"localhost:5050", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(es_url_central_segura(c.url), c.secure) << c.url;
}

TEST(CentralLoginTest, ConnectionUriGivesTheSameCredentialsBack) {
  // These values hold characters with a meaning in a URI: a raw "@" or "/" would move the start of
  // the host, and a raw "%w" is not a valid escape. The other rows cover multi-byte UTF-8 and
  // spaces.
  const struct {
    std::string user, password;
  } cases[] = {
      {"clinica", "simple"},
      {"us/er:1@x", "p/a:s@s%w"},
      {"ñandú", "contraseña€ü"},
      {"a b", "?#[]&=+ ~._-"},
  };
  for (const auto& c : cases) {
    const auto uri = construir_db_url(json{{"user", c.user},
                                           {"password", c.password},
                                           {"host", "db.example"},
                                           {"port", 6543},
                                           {"database", "clinica_7"}});
    // Must be fatal, because the optional is dereferenced right after.
    ASSERT_TRUE(uri.has_value());
    const auto parsed = parse_conninfo(*uri);
    // Comes before the lookups because at() throws on a missing key. The port went in as a number
    // and comes back as text.
    EXPECT_EQ(parsed.count("error"), 0u) << *uri;
    EXPECT_EQ(parsed.at("user"), c.user) << *uri;
    EXPECT_EQ(parsed.at("password"), c.password) << *uri;
    EXPECT_EQ(parsed.at("host"), "db.example");
    EXPECT_EQ(parsed.at("port"), "6543");
    EXPECT_EQ(parsed.at("dbname"), "clinica_7");
  }
}

TEST(CentralLoginTest, ConnectionUriHostPortAndIncompleteCredentials) {
  const json base = {{"user", "u"}, {"password", "p"}, {"host", "h"}, {"database", "d"}};
  // Without a port the URI has no colon after the host, which leaves the choice of port to libpq.
  EXPECT_EQ(construir_db_url(base), "postgresql://u:p@h/d");
  json with_port = base;
  with_port["port"] = "5433";
  EXPECT_EQ(construir_db_url(with_port), "postgresql://u:p@h:5433/d");
  // A port already written in the host wins over the port field: "h:6000" with port "5433" gives
  // 6000, not "h:6000:5433".
  json own_port = with_port;
  own_port["host"] = "h:6000";
  EXPECT_EQ(construir_db_url(own_port), "postgresql://u:p@h:6000/d");
  json empty_port = base;
  empty_port["port"] = "";
  EXPECT_EQ(construir_db_url(empty_port), "postgresql://u:p@h/d");
  // Numbers are accepted as credentials and written as their digits, so 1234 becomes the password
  // "1234".
  json numeric = base;
  numeric["password"] = 1234;
  EXPECT_EQ(construir_db_url(numeric), "postgresql://u:1234@h/d");

  // Each required field is tried absent, empty and null, and all three must give no URI. The port
  // is left out of this list because it is optional.
  for (const char* key : {"user", "password", "host", "database"}) {
    json missing = base;
    missing.erase(key);
    EXPECT_FALSE(construir_db_url(missing).has_value()) << key;
    json empty = base;
    empty[key] = "";
    EXPECT_FALSE(construir_db_url(empty).has_value()) << key;
    json null = base;
    null[key] = nullptr;
    EXPECT_FALSE(construir_db_url(null).has_value()) << key;
  }
}

TEST(CentralLoginTest, SuccessReplyBecomesAGrant) {
  FakeCentral fake;
  // The reply mixes the forms a field can take: a numeric clinica_id, an empty display_name, null
  // database credentials, and a backup token that comes without its salt.
  fake.reply_json("POST", "/api/auth/login", 200,
                  {{"success", true},
                   {"user_data",
                    {{"clinica_id", 7},
                     {"email", "ana@x"},
                     {"role", "medico"},
                     {"display_name", ""},
                     {"notas", "Dra. Ana"},
                     {"consultorio", "C1"}}},
                   {"db_credentials", nullptr},
                   {"api_token", "tok"},
                   {"backup_token", "bt"}});
  HttpClient http;
  std::ostringstream log_text;
  Logger log(log_text);
  CentralLogin login(http, fake.base_url(), log);
  const CentralLoginResult r = login.autenticar("ana@x", "pw");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.grant.clinica_id, "7");
  // The empty display_name is passed over in favour of notas.
  EXPECT_EQ(r.grant.notas_usuario(), "Dra. Ana");
  // The reply names no clinic, so the grant carries the default name.
  EXPECT_EQ(r.grant.clinica_nombre, "Mi Clínica");
  EXPECT_EQ(r.grant.consultorio, "C1");
  EXPECT_FALSE(r.grant.medico_asignado.has_value());
  // Null credentials leave the URL unset, yet the login as a whole still succeeds.
  EXPECT_FALSE(r.grant.db_url.has_value());
  EXPECT_EQ(r.grant.api_token, "tok");
  // A token without a salt caches nothing for backups.
  EXPECT_FALSE(r.grant.backup_token.has_value());
  EXPECT_FALSE(r.grant.kdf_salt.has_value());

  const auto sent = fake.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json(),
            (json{{"email", "ana@x"}, {"password", "pw"}, {"hardware_id", "orvalis-desktop"}}));
  // Logging in is what yields a token, so this request must go out without an Authorization
  // header.
  EXPECT_EQ(sent[0].authorization, "");
}

TEST(CentralLoginTest, SuccessWithoutUsableUserDataIsRefused) {
  FakeCentral fake;
  HttpClient http;
  std::ostringstream log_text;
  Logger log(log_text);
  CentralLogin login(http, fake.base_url(), log);
  // All of these arrive with status 200 and success true, so only the check of user_data can
  // refuse them. The first three have no object there, the next three each lack one required
  // field, and the last has an empty email.
  const json bodies[] = {
      {{"success", true}},
      {{"success", true}, {"user_data", nullptr}},
      {{"success", true}, {"user_data", "ana"}},
      {{"success", true}, {"user_data", {{"email", "a@x"}, {"role", "medico"}}}},
      {{"success", true}, {"user_data", {{"clinica_id", "1"}, {"role", "medico"}}}},
      {{"success", true}, {"user_data", {{"clinica_id", "1"}, {"email", "a@x"}}}},
      {{"success", true}, {"user_data", {{"clinica_id", "1"}, {"email", ""}, {"role", "x"}}}},
  };
  for (const json& body : bodies) {
    fake.reply_json("POST", "/api/auth/login", 200, body);
    const CentralLoginResult r = login.autenticar("a@x", "pw");
    EXPECT_FALSE(r.ok) << body;
    // Every defect gives the same fixed message, so nothing from the malformed reply is shown.
    EXPECT_EQ(r.message, kRespuestaFueraDeContrato) << body;
    EXPECT_EQ(r.category, "danger");
  }
}

}  // namespace
}  // namespace orvalis
