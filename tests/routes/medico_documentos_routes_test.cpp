// The doctor's documents on a real server: the consultation document and
// its download log, the complete history, archiving, refusals, and a
// document that cannot be written. Each server writes its documents into
// a folder of its own, which must be empty once they have been sent.
#include "routes/medico_documentos_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/clinic_backend.h"
#include "support/pdf_tools.h"
#include "support/signed_in.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "web/http_util.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using testing::HttpClient;
using testing::HttpResponse;
using testing::TestServer;

// Drives the doctor's PDF routes over HTTP and checks the answer, the stored download log and the
// document folder together. The fixture runs on each clinic backend, signs two doctors in to one
// clinic, and writes consultations straight into the database so that a test controls their owner
// and date. Refusals and failures come back as redirects whose message waits in the session, so a
// test reads it by loading another page with the same client.
constexpr const char* kAna = "ana@clinica.test";
constexpr const char* kBruno = "bruno@clinica.test";

bool contiene(const std::string& texto, const std::string& parte) {
  return texto.find(parte) != std::string::npos;
}

// The error-code form of the iterator makes a folder that does not exist count as 0 instead of
// throwing.
std::size_t archivos_en(const fs::path& carpeta) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(carpeta, ec), end; !ec && it != end; ++it) ++n;
  return n;
}

// The download name the browser gets (the UTF-8 form of the header).
std::string nombre_descarga(const HttpResponse& r) {
  const std::string cd = r.header("Content-Disposition");
  const auto pos = cd.find("filename*=UTF-8''");
  // rfind with position 0 can match only at the start, so this is a prefix test. The fallback text
  // carries the whole header, which a failed comparison then prints.
  if (cd.rfind("attachment;", 0) != 0 || pos == std::string::npos) return "(sin adjunto) " + cd;
  // The marker is 17 characters long, so the encoded name starts at pos + 17 and is taken up to
  // the end of the header.
  return url_decode(cd.substr(pos + 17), false);
}

// A server whose documents go to `carpeta`.
TestServer::Setup en_carpeta(fs::path carpeta) {
  // The path is captured by value because the lambda outlives this function's parameter.
  return [carpeta](App& app) { app.documents().set_folder(pdf::DocumentFolder(carpeta)); };
}

// Two doctors share one server, so a test can create a record as one and ask for it as the other.
class MedicoDocumentosTest : public testing::ClinicBackendTest {
 protected:
  MedicoDocumentosTest()
      : server_(en_carpeta(tmp_ / "pdfs")), ana_(server_.client()), bruno_(server_.client()) {}

  void SetUp() override {
    ClinicBackendTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before anything uses the server.
    if (IsSkipped() || HasFatalFailure()) return;
    entrar(ana_, server_, kAna);
    entrar(bruno_, server_, kBruno);
  }

  void entrar(HttpClient& c, TestServer& s, const char* usuario, const char* clinica = "1") {
    testing::sign_in_as(c, s.app(), usuario, "medico", clinica, backend_keys());
  }

  const PatientRecords& patients() { return server_.app().patients(); }

  // A consultation written directly into `server`'s clinical database.
  std::int64_t consulta_en(TestServer& server, const std::string& nombre,
                           const std::string& usuario, const std::string& motivo,
                           const std::string& fecha = "", const char* clinica = "1") {
    DbRecord datos{{"nombre", nombre}, {"usuario", usuario}, {"motivo", motivo}};
    const std::int64_t id =
        server.app().patients().crear_consulta(target(clinica), datos).value_or(0);
    // An empty fecha keeps the date given at insertion. A set one is written afterwards, which
    // lets a test insert rows out of date order.
    if (!fecha.empty()) {
      server.app().clinical_db().get_connection(target(clinica), [&](CompatConnection& conn) {
        conn.execute("UPDATE historia_clinica SET fecha_registro = ? WHERE id = ?", {fecha, id});
      });
    }
    return id;
  }
  std::int64_t consulta(const std::string& nombre, const std::string& usuario,
                        const std::string& motivo, const std::string& fecha = "",
                        const char* clinica = "1") {
    return consulta_en(server_, nombre, usuario, motivo, fecha, clinica);
  }
  std::size_t descargas(const char* clinica = "1") {
    return patients().get_auditoria_descargas(target(clinica)).size();
  }

  // The PDF's text as pdftotext reads it.
  std::string texto_pdf(const HttpResponse& r) {
    // These are EXPECT and not ASSERT because ASSERT returns without a value, which a method
    // returning a string cannot do.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/pdf");
    EXPECT_EQ(r.body.rfind("%PDF-", 0), 0u);
    // The counter gives each answer its own file (leido1.pdf, leido2.pdf), beside the pdfs folder
    // and not in it, so the folder's file count is not disturbed.
    const fs::path p = tmp_ / ("leido" + std::to_string(++leidos_) + ".pdf");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // pdf_text reads it.
    std::ofstream(p, std::ios::binary) << r.body;
    return testing::pdf_text(p);
  }

  // The flash messages the next rendered page shows.
  std::string avisos(HttpClient& c) { return c.get("/pacientes?estado=__ninguno__").body; }

  // The order of these members matters: the constructor builds server_ from tmp_ and the clients
  // from server_. Destruction runs the other way, so the folder outlasts the server that writes
  // into it.
  testing::TempDir tmp_;
  TestServer server_;
  HttpClient ana_;
  HttpClient bruno_;
  int leidos_ = 0;
};

// No patient or consultation is created here, so the 403 and the sign-in redirect must come from
// the role check and not from a failed lookup.
TEST_P(MedicoDocumentosTest, GuardRefusesAnonymousAndOtherRoles) {
  HttpClient anonimo = server_.client();
  HttpClient admin = server_.client();
  testing::sign_in_as(admin, server_.app(), "root@clinica.test", "admin");
  for (const char* ruta : {"/pacientes/Ana/descargar_historia", "/consulta/1/pdf"}) {
    EXPECT_EQ(anonimo.get(ruta).location().rfind("/iniciosesion?next=", 0), 0u) << ruta;
    EXPECT_EQ(admin.get(ruta).status, 403) << ruta;
  }
  EXPECT_EQ(admin.post_form("/pacientes/Ana/exportar", {}).status, 403);
  EXPECT_EQ(anonimo.post_form("/pacientes/Ana/exportar", {}).status, 302);
}

TEST_P(MedicoDocumentosTest, ConsultationDocumentIsSentAndLoggedEachTime) {
  // The name and the reason hold &, < and >, which must come back literally in the download name
  // and in the PDF's text.
  const std::int64_t id = consulta("Lía & Gómez <hija>", kAna, "TA < 90/60 desde ayer");
  const std::string ruta = "/consulta/" + std::to_string(id) + "/pdf";
  const HttpResponse r = ana_.get(ruta);
  const std::string texto = texto_pdf(r);
  EXPECT_EQ(nombre_descarga(r), "Historia_Clinica_Lía_&_Gómez_<hija>.pdf");
  EXPECT_TRUE(contiene(texto, "Lugar que la extiende: 1")) << texto;
  EXPECT_TRUE(contiene(texto, "Lía & Gómez <hija>"));
  EXPECT_TRUE(contiene(texto, "TA < 90/60 desde ayer"));

  const auto log = patients().get_auditoria_descargas(target());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["username"].as_text(), kAna);
  EXPECT_EQ(log[0]["paciente_id"].int_or(0), id);
  EXPECT_EQ(log[0]["tipo_documento"].as_text(), "Historia Clínica PDF");
  // Asking for the same document again adds a second log row: 1 after the first answer, 2 after
  // this one.
  EXPECT_EQ(ana_.get(ruta).status, 200);
  EXPECT_EQ(descargas(), 2u);
  EXPECT_EQ(archivos_en(tmp_ / "pdfs"), 0u);  // each file removed once sent

  // The consultation page offers it.
  EXPECT_TRUE(contiene(ana_.get("/consulta/" + std::to_string(id)).body, "href=\"" + ruta + "\""));
}

// The clinic value "default" is printed as "Clínica Principal", whereas clinic "1" is printed as
// it stands.
TEST_P(MedicoDocumentosTest, DefaultClinicReadsClinicaPrincipal) {
  HttpClient ana_default = server_.client();
  entrar(ana_default, server_, kAna, "default");
  const std::int64_t id = consulta("Rosa Paz", kAna, "Control", "", "default");
  const std::string texto = texto_pdf(ana_default.get("/consulta/" + std::to_string(id) + "/pdf"));
  EXPECT_TRUE(contiene(texto, "Lugar que la extiende: Clínica Principal")) << texto;
}

TEST_P(MedicoDocumentosTest, AnotherDoctorsOrAMissingConsultationIsRefusedAndNotLogged) {
  const std::int64_t id = consulta("Rosa Paz", kAna, "Control");
  HttpResponse r = bruno_.get("/consulta/" + std::to_string(id) + "/pdf");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/dashboard");
  EXPECT_TRUE(contiene(avisos(bruno_), "No tiene permisos para ver esta consulta"));
  // Only one consultation is created in this test, so id + 1000 names none.
  r = ana_.get("/consulta/" + std::to_string(id + 1000) + "/pdf");
  EXPECT_EQ(r.location(), "/pacientes");
  EXPECT_TRUE(contiene(avisos(ana_), "Consulta no encontrada"));
  EXPECT_EQ(descargas(), 0u);
}

TEST_P(MedicoDocumentosTest, CompleteHistoryIsSentWithoutLoggingAlsoOnceArchived) {
  // The later visit is inserted first, so the order checked below has to come from the dates and
  // not from the ids.
  consulta("Rosa Paz", kAna, "Segunda visita", "2024-05-02 10:00:00");
  consulta("Rosa Paz", kAna, "Primera visita", "2023-01-15 09:30:00");
  // Bruno's visit falls between Ana's two dates, so only a filter by doctor can keep it out.
  consulta("Rosa Paz", kBruno, "Visita con otro médico", "2023-06-01 09:30:00");
  const std::string ruta = "/pacientes/Rosa%20Paz/descargar_historia";
  HttpResponse r = ana_.get(ruta);
  std::string texto = texto_pdf(r);
  EXPECT_EQ(nombre_descarga(r), "Historia_Clinica_Completa_Rosa_Paz.pdf");
  EXPECT_TRUE(contiene(texto, "Lugar que la extiende: Centro Médico"));
  EXPECT_LT(texto.find("Primera visita"), texto.find("Segunda visita"));
  EXPECT_FALSE(contiene(texto, "otro médico"));
  EXPECT_EQ(descargas(), 0u);
  EXPECT_TRUE(contiene(ana_.get("/paciente/Rosa%20Paz").body, "href=\"" + ruta + "\""));

  // Archive and export: only this doctor's records, then on to the history.
  r = ana_.post_form("/pacientes/Rosa%20Paz/exportar", {});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), ruta);
  texto = texto_pdf(ana_.follow(r));
  EXPECT_TRUE(contiene(texto, "Segunda visita"));
  // The PDF answer in between draws no page, so the export's message is still waiting and appears
  // here together with the archived list.
  const std::string lista = ana_.get("/pacientes?estado=exportado").body;
  EXPECT_TRUE(contiene(lista, "Paciente Rosa Paz exportado y archivado correctamente."));
  EXPECT_TRUE(contiene(lista, ">Rosa Paz<"));
  EXPECT_FALSE(contiene(ana_.get("/pacientes").body, ">Rosa Paz<"));
  EXPECT_TRUE(contiene(bruno_.get("/pacientes").body, ">Rosa Paz<"));
  // The page of an archived patient still offers the history.
  EXPECT_TRUE(contiene(texto_pdf(ana_.get(ruta)), "Primera visita"));
  EXPECT_EQ(descargas(), 0u);
  EXPECT_EQ(archivos_en(tmp_ / "pdfs"), 0u);
}

// The patient exists, but under Bruno alone. To Ana both routes answer as if the name were
// unknown, and her request must not archive his record.
TEST_P(MedicoDocumentosTest, UnknownPatientIsNotFoundForArchiveAndHistory) {
  consulta("Rosa Paz", kBruno, "Control");
  HttpResponse r = ana_.post_form("/pacientes/Rosa%20Paz/exportar", {});
  EXPECT_EQ(r.location(), "/pacientes");
  EXPECT_TRUE(contiene(avisos(ana_), "Paciente no encontrado"));
  r = ana_.get("/pacientes/Rosa%20Paz/descargar_historia");
  EXPECT_EQ(r.location(), "/pacientes");
  EXPECT_TRUE(contiene(avisos(ana_), "Paciente no encontrado"));
  EXPECT_TRUE(contiene(bruno_.get("/pacientes").body, ">Rosa Paz<"));  // still active
}

TEST_P(MedicoDocumentosTest, DocumentThatCannotBeWrittenIsReportedAndNotLogged) {
  // A regular file stands where a parent folder would be, so creating archivo/pdfs fails even for
  // a user whom folder permissions would not stop.
  std::ofstream(tmp_ / "archivo") << "x";
  TestServer roto(en_carpeta(tmp_ / "archivo" / "pdfs"));
  HttpClient ana = roto.client();
  entrar(ana, roto, kAna);
  const std::int64_t id = consulta_en(roto, "Rosa Paz", kAna, "Control");
  HttpResponse r = ana.get("/consulta/" + std::to_string(id) + "/pdf");
  // A failure leads back to the page the document belongs to: the consultation here, the patient's
  // page further down.
  EXPECT_EQ(r.location(), "/consulta/" + std::to_string(id));
  const std::string aviso =
      "Error al generar el PDF: no se pudo crear la carpeta temporal de documentos: ";
  EXPECT_TRUE(contiene(avisos(ana), aviso));
  EXPECT_EQ(roto.app().patients().get_auditoria_descargas(target()).size(), 0u);
  r = ana.get("/pacientes/Rosa%20Paz/descargar_historia");
  EXPECT_EQ(r.location(), "/paciente/Rosa%20Paz");
  EXPECT_TRUE(contiene(avisos(ana), aviso));
}

// Each TEST_P above runs once for each entry of kClinicBackends, and backend_name supplies the
// ending of the test's name.
INSTANTIATE_TEST_SUITE_P(Backends, MedicoDocumentosTest, testing::kClinicBackends,
                         testing::backend_name);

}  // namespace
}  // namespace orvalis
