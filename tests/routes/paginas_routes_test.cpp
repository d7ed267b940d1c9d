// What the pages rely on around the forms: the look-up of names that a
// registration or a rename would collide with, the menu on every page (error
// pages included) with the current entry marked, and the message after a
// deletion.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/clinic_backend.h"
#include "support/signed_in.h"
#include "support/test_server.h"
#include "web/http_util.h"

namespace orvalis {
namespace {

using nlohmann::json;
using testing::HttpClient;
using testing::HttpResponse;
using testing::TestServer;

constexpr const char* kAna = "ana@clinica.test";
constexpr const char* kBruno = "bruno@clinica.test";

bool contiene(const std::string& texto, const std::string& parte) {
  return texto.find(parte) != std::string::npos;
}

// Each test gets its own server with Ana signed in as doctor of clinic "1". Records are written
// straight through the server's own patient store, and the pages are then read back over HTTP as a
// browser would.
class PaginasRoutesTest : public testing::ClinicBackendTest {
 protected:
  PaginasRoutesTest() : ana_(server_.client()) {}

  void SetUp() override {
    ClinicBackendTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be checked here before signing in on a backend that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    const auto keys = backend_keys();
    testing::sign_in_as(ana_, server_.app(), kAna, "medico", "1", keys);
  }

  // Answers the id of the new consultation, or 0 if none was created. The calls that drop the
  // result would show a failed insert only in their later expectations.
  std::int64_t registro(const std::string& nombre, const std::string& usuario,
                        const std::string& motivo = "") {
    DbRecord datos{{"nombre", nombre}, {"usuario", usuario}, {"motivo", motivo}};
    return server_.app().patients().crear_consulta(target(), datos).value_or(0);
  }

  // The names the look-up answers for `nombre`, exact ones marked "=".
  std::vector<std::string> parecidos(const std::string& nombre) {
    // The name has to be encoded: spaces, accents and a bare "%" would not survive in a query
    // string. The answers keep their order, so the callers check the ranking too.
    const HttpResponse r = ana_.get("/api/pacientes/parecidos?nombre=" + url_encode(nombre));
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    const json answer = json::parse(r.body);
    for (const json& p : answer["pacientes"]) {
      const std::string n = p["nombre"].get<std::string>();
      EXPECT_EQ(p["url"], "/paciente/" + url_encode(n));
      out.push_back((p["exacto"].get<bool>() ? "=" : "") + n);
    }
    return out;
  }

  // The constructor takes ana_ from server_, and members are built in declaration order, so
  // server_ has to stay first.
  TestServer server_;
  HttpClient ana_;
};

TEST_P(PaginasRoutesTest, NameLookUpFoldsCaseAndAccentsWithinTheDoctorsPatients) {
  (void)registro("José Pérez", kAna);
  (void)registro("jose perez", kAna);
  (void)registro("José Pérez", kBruno);
  (void)registro("Josefa Pérez", kAna);
  (void)registro("MARÍA NÚÑEZ", kAna);
  DbRecord archivada{{"nombre", "Güemes"}, {"usuario", kAna}};
  (void)server_.app().patients().crear_paciente(target(), archivada);
  (void)server_.app().patients().archivar_paciente(target(), "Güemes", kAna);

  struct Caso {
    std::string escrito;
    std::vector<std::string> esperados;
  };
  // An exact spelling comes first with "=", then the names equal once case and accents are folded.
  // "  JOSÉ PEREZ " folds to both of Ana's entries but is spelled like neither, so no "=" appears.
  // Bruno's own "José Pérez" adds no second entry, and "%" is no wildcard.
  const std::vector<Caso> casos = {
      {"jose perez", {"=jose perez", "José Pérez"}},
      {"José Pérez", {"=José Pérez", "jose perez"}},
      {"  JOSÉ PEREZ ", {"José Pérez", "jose perez"}},
      {"maria nuñez", {"MARÍA NÚÑEZ"}},
      {"guemes", {"Güemes"}},  // archived patients count: the name still merges
      {"Jose", {}},            // whole names only, not prefixes
      {"Josefa Perez", {"Josefa Pérez"}},
      {"", {}},
      {"%", {}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.escrito);
    EXPECT_EQ(parecidos(c.escrito), c.esperados);
  }
}

TEST_P(PaginasRoutesTest, ErrorPagesKeepTheMenuAndTheCurrentEntryIsMarked) {
  const HttpResponse perdida = ana_.get("/no-existe/en-absoluto");
  EXPECT_EQ(perdida.status, 404);
  EXPECT_TRUE(contiene(perdida.body, "Cerrar sesión"));
  EXPECT_TRUE(contiene(perdida.body, ">Pacientes</a>"));
  EXPECT_TRUE(contiene(perdida.body, "Saltar al contenido"));
  // The address belongs to no menu entry, so none may be marked.
  EXPECT_FALSE(contiene(perdida.body, "aria-current=\"page\""));

  // Without a session the unknown address is still a 404, not a redirect to the sign-in page, and
  // the menu offers no way to sign out.
  HttpClient anonimo = server_.client();
  const HttpResponse sin_sesion = anonimo.get("/no-existe/en-absoluto");
  EXPECT_EQ(sin_sesion.status, 404);
  EXPECT_FALSE(contiene(sin_sesion.body, "Cerrar sesión"));

  // A patient's file lies under the doctor's "Pacientes".
  (void)registro("Ana Gómez", kAna);
  const HttpResponse ficha = ana_.get("/paciente/" + url_encode("Ana Gómez"));
  EXPECT_EQ(ficha.status, 200);
  // The marker, the link and its text are matched as one string, so a marker on another entry
  // would not pass.
  EXPECT_TRUE(contiene(ficha.body, "aria-current=\"page\" href=\"/dashboard\">Pacientes</a>"));
  const HttpResponse turnero = ana_.get("/turnero");
  EXPECT_EQ(turnero.status, 200);
  EXPECT_TRUE(contiene(turnero.body, "aria-current=\"page\" href=\"/turnero\">Turnero</a>"));
  EXPECT_FALSE(contiene(turnero.body, "aria-current=\"page\" href=\"/dashboard\""));
}

TEST_P(PaginasRoutesTest, DeletingAConsultationSaysWhichOneWentOnTheNextPageOnly) {
  (void)registro("Luis Paz", kAna, "Control");
  // The same patient has two consultations, so the message has to tell them apart by date and
  // time.
  const std::int64_t id = registro("Luis Paz", kAna, "Dolor de espalda");
  // The creation time is replaced by a fixed one, so the text is known: 2026-03-04 09:05:00 must
  // read 04/03/2026 09:05. Day and month differ, so swapping them would show.
  server_.app().clinical_db().get_connection(target(), [&](CompatConnection& conn) {
    conn.execute("UPDATE historia_clinica SET fecha_registro = ? WHERE id = ?",
                 {"2026-03-04 09:05:00", id});
  });
  // The deletion answers JSON with the address to go to next; the message waits in the session
  // until that page is loaded.
  const HttpResponse r = ana_.post_form("/consulta/" + std::to_string(id) + "/eliminar", {});
  ASSERT_EQ(r.status, 200);
  const std::string destino = json::parse(r.body)["redirect"].get<std::string>();
  const std::string aviso = "Consulta del 04/03/2026 09:05 eliminada.";
  EXPECT_TRUE(contiene(ana_.get(destino).body, aviso));
  // Same address, loaded a second time: the request above has used the message up, so the order of
  // these two lines matters.
  EXPECT_FALSE(contiene(ana_.get(destino).body, aviso));
}

// Runs each TEST_P of the fixture once for every clinic backend, with the backend's name in the
// test's name.
INSTANTIATE_TEST_SUITE_P(Backends, PaginasRoutesTest, testing::kClinicBackends,
                         testing::backend_name);

}  // namespace
}  // namespace orvalis
