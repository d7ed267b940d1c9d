// The waiting-room display routes on a real server: device tokens through
// the tenant registry, each device's clinic and doctor, the signed-in feed
// and its guard, what a public screen receives, the privacy option, and
// the ETag/304 of a poll. Run with the clinic's SQLite file and with the
// clinic's own PostgreSQL database (the device's connection string, the
// session's db_url).
#include "routes/turnero_tv_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/local_clock.h"
#include "support/pg_test_db.h"
#include "support/signed_in.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace orvalis {
namespace {

using nlohmann::json;
using testing::HttpClient;
using testing::HttpResponse;
using testing::TestServer;

constexpr const char* kToken = "tokenSalaEspera1";      // clinic 1, named
constexpr const char* kTokenLuna = "tokenSoloLuna001";  // clinic 1, one doctor
constexpr const char* kTokenOtra = "tokenOtraClinica";  // clinic 2, no names

// Adds the offset to tm_mday and lets mktime normalise the result, so month and year ends need no
// special case: on 1 March an offset of -1 gives day 0, which becomes the last day of February.
// Noon keeps a one-hour daylight saving shift from moving the result to a neighbouring date.
std::string dia(int desde_hoy) {
  // Whole days from today's local date, through the C library's calendar.
  std::tm t{};
  const std::string hoy = local_date();
  t.tm_year = std::stoi(hoy.substr(0, 4)) - 1900;
  t.tm_mon = std::stoi(hoy.substr(5, 2)) - 1;
  t.tm_mday = std::stoi(hoy.substr(8, 2)) + desde_hoy;
  t.tm_hour = 12;
  std::mktime(&t);
  // Ten characters of YYYY-MM-DD plus the terminator.
  char out[11];
  std::strftime(out, sizeof out, "%Y-%m-%d", &t);
  return out;
}

// Keeps the order of the list, so comparing the result checks the sorting of the feed as well as
// which rows are in it.
std::vector<std::string> nombres(const json& lista) {
  std::vector<std::string> out;
  for (const auto& t : lista) out.push_back(t["paciente_nombre"].get<std::string>());
  return out;
}

// The parameter names the backend, so each TEST_P body runs once per backend. GoogleTest builds a
// new fixture for every run, which gives each one its own server with no rows or tokens left by
// another test.
class TurneroTvRoutesTest : public ::testing::TestWithParam<std::string> {
 protected:
  // In the PostgreSQL run, clinic 1 has to be reached from three sides: the rows a test writes
  // (clinica1), the device tokens (dsn_) and the signed-in sessions (db_url). All three are set
  // from the same test database; if one were left out, a feed would read a different store from
  // the one the test filled.
  void SetUp() override {
    if (GetParam() == "postgresql") {
      ORVALIS_REQUIRE_PG();
      pg_ = std::make_unique<testing::PgTestDatabase>();
      dsn_ = pg_->dsn();
      session_keys_["db_url"] = pg_->uri();
    }
    TenantRegistry& registry = server_.app().tenant_registry();
    // After the token come the clinic, the device name, the visible name, the assigned doctor and
    // the connection string. The three devices differ on purpose: one has a visible name, one an
    // empty visible name and a doctor, and one has no names at all.
    registry.guardar_rpi(kToken, "1", "rpi-01", "Sala de espera", std::nullopt, dsn_);
    registry.guardar_rpi(kTokenLuna, "1", "rpi-02", "", "dra.luna", dsn_);
    registry.guardar_rpi(kTokenOtra, "2", std::nullopt, std::nullopt, std::nullopt);
  }

  bool is_pg() const { return GetParam() == "postgresql"; }
  // Clinic 1: its PostgreSQL database (PostgreSQL run) or its own file.
  DbTarget clinica1() const { return DbTarget::none().with_clinica("1").with_dsn(dsn_); }
  // Gets no connection string in either run, so in the PostgreSQL run the two clinics also live in
  // different kinds of store.
  DbTarget clinica2() const { return DbTarget::none().with_clinica("2"); }
  const AppointmentRecords& turnos() { return server_.app().appointments(); }

  // Fills the contact fields and the notes on every row, so a test can tell a value the feed
  // blanked from one that was never there. A creation that gives no id comes back as 0 without
  // failing here; the expectations on the feed are what notice a missing row.
  std::int64_t turno(const DbTarget& target, const std::string& nombre, const std::string& hora,
                     const std::string& estado, const std::string& medico = "dra.luna",
                     const std::string& fecha = local_date()) {
    const DbRecord datos{{"paciente_nombre", nombre},
                         {"paciente_dni", "30111222"},
                         {"paciente_telefono", "011 4444-5555"},
                         {"paciente_email", "paciente@example.com"},
                         {"fecha", fecha},
                         {"hora", hora},
                         {"estado", estado},
                         {"medico", medico},
                         {"observaciones", "Alergia a la penicilina"}};
    return turnos().crear_turno(target, datos).value_or(0);
  }

  // Without a client it asks as an anonymous visitor, which is how a display with only its token
  // arrives. A status other than 200 is recorded as a failure together with the body, and the body
  // is then not parsed, since an error page need not be JSON.
  json feed(const std::string& path, HttpClient* client = nullptr) {
    HttpClient anonimo = server_.client();
    const HttpResponse res = (client ? *client : anonimo).get(path);
    EXPECT_EQ(res.status, 200) << path << ": " << res.body;
    return res.status == 200 ? json::parse(res.body) : json();
  }

  // Signs in for clinic 1 whatever the role, with the session keys of the current backend.
  HttpClient firmado(const std::string& usuario, const std::string& rol,
                     std::map<std::string, std::string> extra = {}) {
    HttpClient c = server_.client();
    std::map<std::string, std::string> keys = session_keys_;
    // insert leaves existing keys alone, so extra can add session keys but cannot replace the
    // db_url set for the backend.
    keys.insert(extra.begin(), extra.end());
    testing::sign_in_as(c, server_.app(), usuario, rol, "1", keys);
    return c;
  }

  // "HH:MM" as this backend gives it back.
  std::string hora(const std::string& hhmm) const { return is_pg() ? hhmm + ":00" : hhmm; }

  TestServer server_;
  std::unique_ptr<testing::PgTestDatabase> pg_;
  // Stays nullopt in the SQLite run, and both the tokens and clinica1() take it as it is, so the
  // tests need no branch on the backend.
  std::optional<std::string> dsn_;
  std::map<std::string, std::string> session_keys_;
};

// An unknown token is refused on both routes, but in two forms: plain text for the page a person
// sees and JSON for the feed a script reads.
TEST_P(TurneroTvRoutesTest, UnknownTokenIsRefusedAndAKnownOneGetsItsPage) {
  HttpClient c = server_.client();
  const HttpResponse pagina = c.get("/tv/desconocido");
  EXPECT_EQ(pagina.status, 403);
  EXPECT_EQ(pagina.body, "Dispositivo no autorizado o token inválido.");
  EXPECT_TRUE(pagina.header("Content-Type").starts_with("text/plain"));

  const HttpResponse estado = c.get("/api/estado/desconocido");
  EXPECT_EQ(estado.status, 403);
  EXPECT_EQ(json::parse(estado.body), (json{{"error", "No autorizado"}}));

  const HttpResponse tv = c.get(std::string("/tv/") + kToken);
  EXPECT_EQ(tv.status, 200);
  EXPECT_NE(tv.body.find("Sala de espera"), std::string::npos);
  // The closing quote is part of the search, so the address must end right after the token.
  EXPECT_NE(tv.body.find(std::string("data-feed-url=\"/api/estado/") + kToken + "\""),
            std::string::npos);
}

// Of the day's confirmed rows the one with the latest hour is called, and the pending rows follow
// in order of hour. "Nueve Confirmado" therefore shows up nowhere: it is no longer pending, and
// 10:00 is later than 09:00.
TEST_P(TurneroTvRoutesTest, DeviceFeedShowsItsOwnClinicsDayWithoutContactData) {
  const auto nueve = turno(clinica1(), "Nueve Confirmado", "09:00", "pendiente");
  turno(clinica1(), "Diez Confirmado", "10:00", "confirmado");
  // Confirmed after the 10:00 one: the later hour is still the one called.
  ASSERT_TRUE(turnos().cambiar_estado_turno(clinica1(), nueve, "confirmado"));
  turno(clinica1(), "Once Pendiente", "11:00", "pendiente", "dr.sol");
  turno(clinica1(), "Sin Medico", "11:30", "pendiente", "");
  // Both neighbours of today are tried. Yesterday's pending 08:00 row would head the list of next
  // patients if the date were not filtered.
  turno(clinica1(), "Ayer", "08:00", "pendiente", "dra.luna", dia(-1));
  turno(clinica1(), "Mañana", "08:00", "confirmado", "dra.luna", dia(1));
  // Checked from both sides: it must be missing from clinic 1's feed and be the one row in clinic
  // 2's.
  turno(clinica2(), "Otra Clinica", "08:00", "pendiente");

  const json uno = feed(std::string("/api/estado/") + kToken);
  EXPECT_EQ(uno["llamando"]["paciente_nombre"], "Diez Confirmado");
  EXPECT_EQ(uno["llamando"]["hora"], hora("10:00"));
  EXPECT_EQ(nombres(uno["proximos"]), (std::vector<std::string>{"Once Pendiente", "Sin Medico"}));
  EXPECT_EQ(uno["rpi_nombre"], "Sala de espera");
  // One called row and one waiting row are checked, since the blanking has to reach both parts of
  // the answer.
  for (const json& t : {uno["llamando"], uno["proximos"][0]}) {
    for (const char* campo :
         {"paciente_dni", "paciente_telefono", "paciente_email", "observaciones"}) {
      // The keys stay in the answer with a null value instead of disappearing. This is an ASSERT
      // because reading a missing key from a const json object is undefined, so the next line may
      // run only once the key is known to exist.
      ASSERT_TRUE(t.contains(campo)) << campo;
      EXPECT_TRUE(t[campo].is_null()) << campo;
    }
    EXPECT_TRUE(t.contains("created_at"));
  }
  // No staff entry recorded: the username, and no room.
  EXPECT_EQ(uno["llamando"]["medico_display"], "dra.luna");
  EXPECT_TRUE(uno["llamando"]["consultorio"].is_null());
  // "Sin Medico" was stored with an empty doctor, which reaches the screen as null and not as
  // empty text.
  EXPECT_TRUE(uno["proximos"][1]["medico_display"].is_null());

  const json otra = feed(std::string("/api/estado/") + kTokenOtra);
  EXPECT_TRUE(otra["llamando"].is_null());
  EXPECT_EQ(nombres(otra["proximos"]), (std::vector<std::string>{"Otra Clinica"}));
  // The title used when a device has neither a visible name nor a name.
  EXPECT_EQ(otra["rpi_nombre"], "Turnero TV");
}

// The device feed takes the doctor's shown name and room from the staff entries of the registry,
// looked up by clinic and username. dr.sol has an entry in clinic 2 only, so clinic 1's screen
// must fall back to the username.
TEST_P(TurneroTvRoutesTest, AssignedDoctorAndStaffDirectory) {
  server_.app().tenant_registry().guardar_staff("1", "dra.luna", "Dra. Luna", "3", "medico");
  server_.app().tenant_registry().guardar_staff("2", "dr.sol", "Dr. Sol (otra)", "9", "medico");
  turno(clinica1(), "De Luna", "09:00", "pendiente", "dra.luna");
  turno(clinica1(), "De Sol", "09:30", "pendiente", "dr.sol");

  const json luna = feed(std::string("/api/estado/") + kTokenLuna);
  // Both rows are pending today in the same clinic, so the doctor assigned to the token is what
  // removes "De Sol".
  EXPECT_EQ(nombres(luna["proximos"]), (std::vector<std::string>{"De Luna"}));
  EXPECT_EQ(luna["proximos"][0]["medico_display"], "Dra. Luna");
  EXPECT_EQ(luna["proximos"][0]["consultorio"], "3");
  EXPECT_EQ(luna["rpi_nombre"], "rpi-02");  // an empty visible name falls back to the name

  const json todos = feed(std::string("/api/estado/") + kToken);
  EXPECT_EQ(nombres(todos["proximos"]), (std::vector<std::string>{"De Luna", "De Sol"}));
  // Another clinic's staff entry for the same username does not count.
  EXPECT_EQ(todos["proximos"][1]["medico_display"], "dr.sol");
  EXPECT_TRUE(todos["proximos"][1]["consultorio"].is_null());
}

// Here the shown name and room come from the user's account, not from the registry's staff
// entries, so the account is created first and guardar_staff is not called.
TEST_P(TurneroTvRoutesTest, SignedInFeedFollowsTheUsersScopeAndTheAccountStore) {
  ASSERT_TRUE(server_.app()
                  .auth_service()
                  .crear_usuario("dra.luna", "clave-de-prueba", "medico", "Dra. Luna", std::nullopt,
                                 "1", "Consultorio 3")
                  .success);
  turno(clinica1(), "De Luna", "09:00", "confirmado", "dra.luna");
  turno(clinica1(), "De Sol", "09:30", "pendiente", "dr.sol");

  // Luna's row is confirmed and Sol's is pending, so each doctor fills a different part of the
  // answer. ve_luna can then be read from llamando alone and ve_sol from proximos alone.
  struct Caso {
    const char* usuario;
    const char* rol;
    std::map<std::string, std::string> keys;
    bool ve_luna;
    bool ve_sol;
  };
  // A doctor sees their own rows, a secretary with medico_asignado sees that doctor's rows, and a
  // secretary without one sees the whole clinic, as an admin does.
  const std::vector<Caso> casos = {
      {"dra.luna", "medico", {}, true, false},
      {"recepcion", "secretaria", {{"medico_asignado", "dr.sol"}}, false, true},
      {"recepcion", "secretaria", {}, true, true},
      {"root", "admin", {}, true, true},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::string(c.usuario) + " " + c.rol);
    HttpClient cliente = firmado(c.usuario, c.rol, c.keys);
    const json estado = feed("/api/estado", &cliente);
    // Only a device has a name to show, so this key tells the two feeds apart.
    EXPECT_FALSE(estado.contains("rpi_nombre"));
    EXPECT_EQ(!estado["llamando"].is_null(), c.ve_luna);
    EXPECT_EQ(estado["proximos"].size(), c.ve_sol ? 1u : 0u);
    if (c.ve_luna) {
      EXPECT_EQ(estado["llamando"]["medico_display"], "Dra. Luna");
      EXPECT_EQ(estado["llamando"]["consultorio"], "Consultorio 3");
      EXPECT_EQ(estado["llamando"]["paciente_dni"], "30111222");  // kept for staff
      EXPECT_EQ(estado["llamando"]["observaciones"], "Alergia a la penicilina");
    }
    if (c.ve_sol) {  // no local account: the username, and no room
      EXPECT_EQ(estado["proximos"][0]["medico_display"], "dr.sol");
      EXPECT_TRUE(estado["proximos"][0]["consultorio"].is_null());
    }
  }

  HttpClient cliente = firmado("recepcion", "secretaria");
  const HttpResponse tv = cliente.get("/tv");
  EXPECT_EQ(tv.status, 200);
  // The quote right after /api/estado separates this address from a device's, which goes on with a
  // slash and the token.
  EXPECT_NE(tv.body.find("data-feed-url=\"/api/estado\""), std::string::npos);
}

// The two refusals differ: a visitor with no session is sent to the sign-in page, while a
// signed-in user whose role is not admitted gets 403, because signing in again would not help.
TEST_P(TurneroTvRoutesTest, SignedInRoutesGoThroughTheGuard) {
  HttpClient anonimo = server_.client();
  HttpClient extrano = firmado("alguien", "invitado");
  for (const char* ruta : {"/tv", "/api/estado"}) {
    SCOPED_TRACE(ruta);
    const HttpResponse a = anonimo.get(ruta);
    EXPECT_EQ(a.status, 302);
    EXPECT_NE(a.location().find("/iniciosesion"), std::string::npos);
    EXPECT_EQ(extrano.get(ruta).status, 403);
  }
}

// Follows one poller: a full answer, then 304 while nothing changes, then a full answer with a new
// tag once the row changes state.
TEST_P(TurneroTvRoutesTest, UnchangedPollAnswers304UntilTheStateChanges) {
  const auto id = turno(clinica1(), "Ana Gómez", "09:00", "pendiente");
  HttpClient c = server_.client();
  const std::string ruta = std::string("/api/estado/") + kToken;

  const HttpResponse primera = c.get(ruta);
  ASSERT_EQ(primera.status, 200);
  const std::string etag = primera.header("ETag");
  // 32 characters and two quotes make 34. A weak tag would begin with W/ and fail the next check.
  EXPECT_EQ(etag.size(), 34u);  // a quoted, strong tag
  EXPECT_EQ(etag.front(), '"');
  EXPECT_EQ(primera.header("Cache-Control"), "no-cache");

  const HttpResponse igual = c.get(ruta, {{"If-None-Match", etag}});
  EXPECT_EQ(igual.status, 304);
  EXPECT_TRUE(igual.body.empty());
  EXPECT_EQ(igual.header("ETag"), etag);
  EXPECT_EQ(igual.header("Cache-Control"), "no-cache");
  // The header may carry a list, and the comparison is the weak one: the first entry does not
  // match, and the second matches although it is marked W/.
  EXPECT_EQ(c.get(ruta, {{"If-None-Match", "\"otro\", W/" + etag}}).status, 304);
  EXPECT_EQ(c.get(ruta, {{"If-None-Match", "\"otro\""}}).status, 200);

  ASSERT_TRUE(turnos().cambiar_estado_turno(clinica1(), id, "confirmado"));
  const HttpResponse cambio = c.get(ruta, {{"If-None-Match", etag}});
  EXPECT_EQ(cambio.status, 200);
  EXPECT_NE(cambio.header("ETag"), etag);
  // The row moved from the waiting list to the call, which is the change the old tag had to miss.
  EXPECT_EQ(json::parse(cambio.body)["llamando"]["id"], id);

  HttpClient personal = firmado("recepcion", "secretaria");
  const HttpResponse firmada = personal.get("/api/estado");
  ASSERT_EQ(firmada.status, 200);
  EXPECT_EQ(personal.get("/api/estado", {{"If-None-Match", firmada.header("ETag")}}).status, 304);
}

// The parameter itself becomes the suffix of the test name, so a new backend value may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, TurneroTvRoutesTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// The privacy option, from the environment or the local settings file,
// applied by the server on both feeds.
TEST(TurneroTvPrivacyTest, ShortNamesFromTheEnvironmentOrTheSettingsFile) {
  // nullopt means the source is absent: the variable is not set, or no settings file is written.
  // That is different from a source that says false.
  struct Caso {
    const char* nombre;
    std::optional<std::string> env;
    std::optional<bool> ajuste;
    std::string esperado;
  };
  // In the last case the variable says "false" and still beats a file that says true, so it is the
  // variable's presence that decides, not its being true.
  const std::vector<Caso> casos = {
      {"default", std::nullopt, std::nullopt, "María José Pérez"},
      {"environment", "true", std::nullopt, "María P."},
      {"settings file", std::nullopt, true, "María P."},
      {"environment wins", "false", true, "María José Pérez"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    // Declared before the server, so the folder is removed only after the server that uses it has
    // been destroyed.
    testing::TempDir datos;
    if (c.ajuste) {
      // The temporary stream closes at the end of this statement, so the file is complete on disk
      // before the server starts and reads it.
      std::ofstream(datos.path() / "settings.json") << json{{"tv_nombres_abreviados", *c.ajuste}};
    }
    std::map<std::string, std::string> env{{"ORVALIS_DATA_DIR", datos.path().string()}};
    if (c.env) env["TV_NOMBRES_ABREVIADOS"] = *c.env;
    TestServer server({}, env);
    server.app().tenant_registry().guardar_rpi(kToken, "1", "rpi-01");
    const DbRecord datos_turno{{"paciente_nombre", "María José Pérez"},
                               {"fecha", local_date()},
                               {"hora", "09:00"},
                               {"estado", "confirmado"}};
    ASSERT_TRUE(server.app()
                    .appointments()
                    .crear_turno(DbTarget::none().with_clinica("1"), datos_turno)
                    .has_value());

    HttpClient c1 = server.client();
    const HttpResponse dispositivo = c1.get(std::string("/api/estado/") + kToken);
    ASSERT_EQ(dispositivo.status, 200);
    // The short form keeps the first word and the initial of the last: "María José Pérez" becomes
    // "María P.", and the middle name is dropped.
    EXPECT_EQ(json::parse(dispositivo.body)["llamando"]["paciente_nombre"], c.esperado);
    // Searches the raw body, so the full name is caught in any field. The two sides must agree:
    // the name is absent exactly when the short form is expected.
    EXPECT_EQ(dispositivo.body.find("José Pérez") == std::string::npos, c.esperado == "María P.");

    HttpClient c2 = server.client();
    testing::sign_in_as(c2, server.app(), "recepcion", "secretaria", "1");
    const HttpResponse personal = c2.get("/api/estado");
    ASSERT_EQ(personal.status, 200);
    // Staff get the short name too, although their feed keeps the contact data that a device's
    // feed blanks.
    EXPECT_EQ(json::parse(personal.body)["llamando"]["paciente_nombre"], c.esperado);
  }
}

}  // namespace
}  // namespace orvalis
