/*
 * Checks CentralClient against an in-process fake server, covering what each operation sends and
 * how each kind of reply is turned into a result. Most tests register canned replies in the fake
 * for a method and path, call the client, then read the recorded requests back in the order they
 * were sent. The operations answer with ok, message and reply, while the user listing answers with
 * a list and an optional message. The last test builds its own client, because it needs an address
 * whose server has already gone.
 */
#include "accounts/central_client.h"

#include <gtest/gtest.h>

#include <sstream>

#include <functional>

#include "support/fake_central.h"

namespace orvalis {
namespace {

using nlohmann::json;
using testing::FakeCentral;

// Members are built in declaration order, which matters here: log_ needs log_text_, and client_
// needs http_, the URL of the running fake and log_. GoogleTest makes a new fixture for each test,
// so recorded requests and replies never carry over from one test to the next.
class CentralClientTest : public ::testing::Test {
 protected:
  FakeCentral fake_;
  HttpClient http_;
  std::ostringstream log_text_;
  Logger log_{log_text_};
  CentralClient client_{http_, fake_.base_url(), log_};
  const CentralClient::Token token_ = std::string("api-tok");
};

TEST_F(CentralClientTest, WithoutTokenNothingIsSent) {
  // An absent token and an empty one must behave alike, so the same operations run for both.
  for (const CentralClient::Token& missing : {CentralClient::Token{}, CentralClient::Token{""}}) {
    // The lambdas capture by reference and use `missing`, so the vector is rebuilt inside the loop
    // and must not outlive one pass.
    const std::vector<std::function<CentralResult()>> ops = {
        [&] { return client_.crear_usuario(missing, "1", "a@b.c", "pw", "medico"); },
        [&] { return client_.cambiar_password(missing, "a@b.c", "pw"); },
        [&] { return client_.toggle_activo(missing, "a@b.c", true); },
        [&] { return client_.eliminar_usuario(missing, "a@b.c"); },
        [&] { return client_.revocar_backup_token(missing, "1"); },
    };
    for (const auto& op : ops) {
      const CentralResult r = op();
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.message, kSinSesionCentral);
    }
    const CentralUserList list = client_.listar_usuarios(missing, "1");
    EXPECT_TRUE(list.usuarios.empty());
    // An empty optional is unequal to any string, so this line also proves that a message is
    // present.
    EXPECT_EQ(list.message, std::string(kSinSesionCentral));
  }
  // Checked once after both passes: a refused call must stop before the network, not merely report
  // an error afterwards.
  EXPECT_EQ(fake_.count(), 0u);
}

TEST_F(CentralClientTest, RepliesOutsideSuccessGiveTheirMessages) {
  const std::string path = "/api/usuarios/a@b.c/eliminar";
  // A text message in a JSON object is shown whatever the status, even when success is absent.
  // Without one, the generic text with the HTTP status is used, so a 200 can still yield "(HTTP
  // 200)". Only a boolean true counts as success: the string "true" fails, and so does an array
  // body.
  const struct {
    int status;
    std::string body;
    std::string content_type;
    std::string message;
  } cases[] = {
      {404, "<html>no</html>", "text/html", "Error del Servidor Central (HTTP 404)"},
      {200, R"({"success":false,"message":"No permitido"})", "application/json", "No permitido"},
      {200, R"({"message":"sin success"})", "application/json", "sin success"},
      {200, R"({"usuarios":[]})", "application/json", "Error del Servidor Central (HTTP 200)"},
      {200, R"({"success":"true"})", "application/json", "Error del Servidor Central (HTTP 200)"},
      {200, R"([1,2])", "application/json", "Error del Servidor Central (HTTP 200)"},
      {403, R"({"success":false,"message":"Sin acceso"})", "application/json", "Sin acceso"},
      {500, R"({"success":false})", "application/json", "Error del Servidor Central (HTTP 500)"},
  };
  for (const auto& c : cases) {
    // Each pass registers the same method and path again, so the test relies on the newest reply
    // replacing the one before.
    fake_.reply("POST", path, c.status, c.body, c.content_type);
    const CentralResult r = client_.eliminar_usuario(token_, "a@b.c");
    EXPECT_FALSE(r.ok) << c.body;
    EXPECT_EQ(r.message, c.message) << c.body;
  }
}

TEST_F(CentralClientTest, SuccessAnswersTheReply) {
  fake_.reply_json("POST", "/api/clinicas/7/backup_token/revocar", 200,
                   {{"success", true}, {"message", "ok"}});
  const CentralResult r = client_.revocar_backup_token(token_, "7");
  // Stops here on failure, since the reply read on the next line only has meaning for a successful
  // result.
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.reply["message"], "ok");
  const auto got = fake_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].authorization, "Bearer api-tok");
  // The operation carries all its data in the path, so the POST body must stay empty.
  EXPECT_EQ(got[0].body, "");
}

TEST_F(CentralClientTest, ListarUsuariosReadsTheList) {
  // The nested braces build an array holding one object with two keys, not an object directly
  // under usuarios.
  fake_.reply_json("GET", "/api/clinicas/1/usuarios", 200,
                   {{"success", true}, {"usuarios", {{{"username", "m@x"}, {"role", "medico"}}}}});
  CentralUserList list = client_.listar_usuarios(token_, "1");
  EXPECT_FALSE(list.message.has_value());
  ASSERT_EQ(list.usuarios.size(), 1u);
  EXPECT_EQ(list.usuarios[0]["username"], "m@x");

  // A successful reply without the usuarios key is an empty list and not an error. The value must
  // still be an array, so callers can iterate it without checking for null.
  fake_.reply_json("GET", "/api/clinicas/1/usuarios", 200, {{"success", true}});
  list = client_.listar_usuarios(token_, "1");
  EXPECT_FALSE(list.message.has_value());
  EXPECT_TRUE(list.usuarios.is_array());
  EXPECT_TRUE(list.usuarios.empty());

  // A failure must also clear the list: the caller gets an empty one together with the message.
  fake_.reply("GET", "/api/clinicas/1/usuarios", 502, "bad gateway", "text/plain");
  list = client_.listar_usuarios(token_, "1");
  EXPECT_TRUE(list.usuarios.empty());
  EXPECT_EQ(list.message, std::string("Error del Servidor Central (HTTP 502)"));
}

TEST_F(CentralClientTest, BodiesCarryTheirFieldsAndTypes) {
  fake_.reply_json("POST", "/api/usuarios/a@b.c/toggle_activo", 200, {{"success", true}});
  fake_.reply_json("POST", "/api/clinicas/1/usuarios", 200, {{"success", true}});
  fake_.reply_json("POST", "/api/usuarios/a@b.c/cambiar_password", 200, {{"success", true}});
  EXPECT_TRUE(client_.toggle_activo(token_, "a@b.c", false).ok);
  EXPECT_TRUE(client_.toggle_activo(token_, "a@b.c", true).ok);
  EXPECT_TRUE(client_.crear_usuario(token_, "1", "n@x", "s3cr/t", "secretaria").ok);
  EXPECT_TRUE(client_.crear_usuario(token_, "1", "d@x", "pw", "medico", "Dr. D", "C2", "m@x").ok);
  EXPECT_TRUE(client_.cambiar_password(token_, "a@b.c", "nueva").ok);

  // Requests appear in call order, not in the order the replies were registered: 0 and 1 are the
  // toggles, 2 and 3 the creations, 4 the password change.
  const auto got = fake_.received();
  ASSERT_EQ(got.size(), 5u);
  // The type is checked apart from the value, because a 0 or the text "false" would be a different
  // JSON type for the server.
  EXPECT_TRUE(got[0].json()["activo"].is_boolean());
  EXPECT_EQ(got[0].json()["activo"], false);
  EXPECT_EQ(got[1].json()["activo"], true);
  // Comparing the whole object also catches extra fields. Optional arguments left out are still
  // sent: notas as an empty string, the other two as null. The extra parentheses keep the macro
  // from splitting the braces at their commas.
  EXPECT_EQ(got[2].json(), (json{{"email", "n@x"},
                                 {"password", "s3cr/t"},
                                 {"role", "secretaria"},
                                 {"notas", ""},
                                 {"consultorio", nullptr},
                                 {"medico_asignado", nullptr}}));
  EXPECT_EQ(got[3].json()["consultorio"], "C2");
  EXPECT_EQ(got[3].json()["medico_asignado"], "m@x");
  EXPECT_EQ(got[4].json(), (json{{"new_password", "nueva"}}));
}

// No reply is registered and the results are dropped, since the fake records the request target
// either way and only the target matters here.
TEST_F(CentralClientTest, PathValuesAreOneEncodedSegment) {
  (void)client_.eliminar_usuario(token_, "x/../../clinicas/1?y#z");
  (void)client_.listar_usuarios(token_, "a b/c");
  (void)client_.toggle_activo(token_, "..", true);
  const auto got = fake_.received();
  ASSERT_EQ(got.size(), 3u);
  // The slashes, "?" and "#" are encoded, so the value cannot add segments, start a query or cut
  // the path short. The dots stay as they are, being only part of a longer segment.
  EXPECT_EQ(got[0].target, "/api/usuarios/x%2F..%2F..%2Fclinicas%2F1%3Fy%23z/eliminar");
  EXPECT_EQ(got[1].target, "/api/clinicas/a%20b%2Fc/usuarios");
  // A segment that is just ".." would mean the parent directory, so here the dots themselves are
  // encoded.
  EXPECT_EQ(got[2].target, "/api/usuarios/%2E%2E/toggle_activo");
}

TEST(CentralClientTransportTest, UnreachableServerGivesTheConnectionMessage) {
  std::string url;
  {
    // The inner scope destroys the server once its URL has been copied out, which leaves an
    // address that was valid a moment ago.
    FakeCentral gone;
    url = gone.base_url();
  }  // nothing listens there any more
  HttpClient http;
  std::ostringstream log_text;
  Logger log(log_text);
  CentralClient client(http, url, log);
  const CentralResult r = client.eliminar_usuario(std::string("t"), "a@b.c");
  EXPECT_FALSE(r.ok);
  // rfind with position 0 is a prefix test. The next check requires more text after the prefix, so
  // the cause of the failure reaches the user too.
  EXPECT_EQ(r.message.rfind(std::string(kSinConexionCentral), 0), 0u) << r.message;
  EXPECT_GT(r.message.size(), kSinConexionCentral.size());
}

}  // namespace
}  // namespace orvalis
