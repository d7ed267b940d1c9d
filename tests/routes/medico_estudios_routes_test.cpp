// The study-file routes on a real server, on the clinic's SQLite file and on
// its own PostgreSQL database: the checks in their order, the stored names,
// the inline answer's headers, names that try to leave the list or the
// folder, removals, the size limit, simultaneous uploads and a failed list
// update.
#include "routes/medico_estudios_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clinical/study_files.h"
#include "support/clinic_backend.h"
#include "support/signed_in.h"
#include "support/test_server.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HttpClient;
using testing::HttpResponse;
using testing::MultipartItem;
using testing::TestServer;

// Exercises uploading, viewing and removing study files over HTTP, and compares three things after
// each step: the answer, the consultation's estudios_path column and the files in
// uploads/estudios. The column is a comma-separated list of stored names, and a file is shown only
// if its name is in that list and the file lies in the folder. The fixture signs two doctors in to
// one clinic and gives Ana one consultation, id_, before each test. Uploads and removals answer
// JSON, while a refused view answers a redirect with a message, so the tests use respuesta for the
// first kind and aviso_tras for the second.
constexpr const char* kAna = "ana@clinica.test";
constexpr const char* kBruno = "bruno@clinica.test";

bool contiene(const std::string& texto, const std::string& parte) {
  return texto.find(parte) != std::string::npos;
}

// This is the whole body of an answer, so comparing with == also fails on an extra or a missing
// key.
json respuesta(const std::string& mensaje, bool exito = false) {
  return {{"success", exito}, {"message", mensaje}};
}

// Holds one server, its two signed-in doctors and the consultation that most requests address,
// with helpers that read the list and the folder directly and not through the routes.
class MedicoEstudiosTest : public testing::ClinicBackendTest {
 protected:
  MedicoEstudiosTest() : ana_(server_.client()), bruno_(server_.client()) {}

  void SetUp() override {
    ClinicBackendTest::SetUp();
    // The base class may have skipped the test or failed, and its return does not end this method,
    // so nothing may touch the database before this check.
    if (IsSkipped() || HasFatalFailure()) return;
    const auto keys = backend_keys();
    testing::sign_in_as(ana_, server_.app(), kAna, "medico", "1", keys);
    testing::sign_in_as(bruno_, server_.app(), kBruno, "medico", "1", keys);
    id_ = consulta(kAna);
  }

  const PatientRecords& patients() { return server_.app().patients(); }
  std::int64_t consulta(const std::string& usuario) {
    DbRecord datos{{"nombre", "Ana Pérez"}, {"usuario", usuario}};
    return patients().crear_consulta(target(), datos).value_or(0);
  }
  // The lookup is dereferenced without a check, so id must name an existing consultation. A row
  // without a list reads as an empty string.
  std::string lista(std::int64_t id) {
    return patients().get_consulta_by_id(target(), id)->get("estudios_path").text_or("");
  }
  void sql(const std::string& statement) {
    server_.app().clinical_db().get_connection(
        target(), [&](CompatConnection& conn) { conn.execute(statement); });
  }
  fs::path carpeta() const { return server_.data_dir() / "uploads" / "estudios"; }
  // A folder that does not exist yet counts as empty, so this can be called before any upload has
  // been stored. The set makes comparisons independent of the order in which the system lists
  // files.
  std::set<std::string> en_carpeta() const {
    std::set<std::string> out;
    if (!fs::exists(carpeta())) return out;
    for (const auto& e : fs::directory_iterator(carpeta())) out.insert(e.path().filename());
    return out;
  }
  static std::string base(std::int64_t id) {
    return "/consulta/" + std::to_string(id) + "/estudios";
  }

  // The part is declared as application/octet-stream whatever the file is called, so a later
  // image/jpeg or application/pdf answer cannot come from the type the client sent.
  HttpResponse subir(HttpClient& c, std::int64_t id, const std::string& nombre,
                     const std::string& contenido = "contenido") {
    return c.post_multipart(base(id) + "/subir", {MultipartItem{"archivo", contenido, nombre,
                                                                "application/octet-stream"}});
  }
  // For uploads that are expected to succeed. It returns the name the server stored, which later
  // requests must use in place of the name that was sent.
  std::string subido(const std::string& nombre, const std::string& contenido = "contenido") {
    const HttpResponse r = subir(ana_, id_, nombre, contenido);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).value("filename", "");
  }
  // The flash message the next page shows after a redirect to `destino`.
  std::string aviso_tras(HttpClient& c, const HttpResponse& r, const std::string& destino) {
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), destino);
    // The message is kept in the client's session, so c has to be the same client that received r.
    return c.follow(r).body;
  }

  // server_ is declared first because both clients are made from it in the constructor.
  TestServer server_;
  HttpClient ana_;
  HttpClient bruno_;
  std::int64_t id_ = 0;
};

TEST_P(MedicoEstudiosTest, AcceptsAnyLetterCaseAndAnswersTheFileInlineInASandbox) {
  const HttpResponse r = subir(ana_, id_, "scan.JPG", "\xff\xd8 foto");
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = json::parse(r.body);
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["message"], "Archivo subido exitosamente");
  const std::string nombre = j["filename"];
  // A stored name is the consultation's id, an underscore, 32 hexadecimal digits and the extension
  // in the letter case it was sent with. For consultation 7 that is 7_, the digits and .JPG.
  EXPECT_TRUE(std::regex_match(nombre, std::regex(std::to_string(id_) + "_[0-9a-f]{32}\\.JPG")));
  EXPECT_EQ(lista(id_), nombre);
  EXPECT_EQ(en_carpeta(), std::set<std::string>{nombre});

  const HttpResponse f = ana_.get(base(id_) + "/" + nombre);
  ASSERT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "\xff\xd8 foto");
  EXPECT_EQ(f.header("Content-Type"), "image/jpeg");
  // Only the start of the header is compared, so further parameters may follow the plain file
  // name.
  EXPECT_EQ(f.header("Content-Disposition").rfind("inline; filename=\"" + nombre + "\"", 0), 0u);
  EXPECT_EQ(f.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(f.header("Content-Security-Policy"), "sandbox");
  // Read from the file as it is sent, a part of it too (PDF viewers ask so).
  const HttpResponse parte = ana_.get(base(id_) + "/" + nombre, {{"Range", "bytes=3-6"}});
  // The content is 7 bytes: two raw bytes, a space and the word foto. Counting from 0, bytes 3 to
  // 6 are the last four.
  EXPECT_EQ(parte.status, 206);
  EXPECT_EQ(parte.body, "foto");
  EXPECT_EQ(parte.header("Content-Range"), "bytes 3-6/7");
  const HttpResponse fuera = ana_.get(base(id_) + "/" + nombre, {{"Range", "bytes=50-60"}});
  // The range starts beyond the 7 bytes. The exact status is left open, but neither the whole file
  // nor a part may be sent.
  EXPECT_NE(fuera.status, 200);
  EXPECT_NE(fuera.status, 206);
}

// Deleting removes the row and leaves the file. The file can then no longer be fetched, because
// the route looks for the consultation first.
TEST_P(MedicoEstudiosTest, ADeletedConsultationLeavesItsFilesInTheFolder) {
  const std::string nombre = subido("informe.pdf");
  ASSERT_EQ(ana_.post_form("/consulta/" + std::to_string(id_) + "/eliminar", {}).status, 200);
  EXPECT_EQ(en_carpeta(), std::set<std::string>{nombre});
  const HttpResponse r = ana_.get(base(id_) + "/" + nombre);
  EXPECT_TRUE(contiene(aviso_tras(ana_, r, "/dashboard"), "Consulta no encontrada"));
}

TEST_P(MedicoEstudiosTest, RefusesUploadsInTheOrderOfTheChecks) {
  const std::int64_t ajena = consulta(kBruno);
  // A browser's empty file input: a file part with an empty file name.
  const std::string vacio =
      "--b\r\nContent-Disposition: form-data; name=\"archivo\"; filename=\"\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n\r\n--b--\r\n";
  const std::string tipo = "Tipo de archivo no permitido. Use: PDF, JPG, PNG";
  // The first two cases also send a .webp, which the type check would refuse. Their 404 and 403
  // therefore show that existence and ownership are decided before the file is looked at.
  const struct {
    std::string caso;
    std::function<HttpResponse()> enviar;
    int status;
    std::string mensaje;
  } casos[] = {
      {"consulta inexistente", [&] { return subir(ana_, 999999, "scan.webp"); }, 404,
       "Consulta no encontrada"},
      {"consulta de otro médico", [&] { return subir(ana_, ajena, "scan.webp"); }, 403,
       "No tiene permisos"},
      {"sin parte archivo",
       [&] {
         // The file name a.pdf would be acceptable, so this refusal is due to the part's name,
         // otro.
         return ana_.post_multipart(base(id_) + "/subir", {{"otro", "x", "a.pdf", ""}});
       },
       400, "No se envió ningún archivo"},
      {"nombre vacío",
       [&] {
         return ana_.post_body(base(id_) + "/subir", vacio, "multipart/form-data; boundary=b");
       },
       400, "No se seleccionó ningún archivo"},
      {"tif", [&] { return subir(ana_, id_, "scan.tif"); }, 400, tipo},
      {"webp", [&] { return subir(ana_, id_, "scan.webp"); }, 400, tipo},
      {"sin extensión", [&] { return subir(ana_, id_, "scan"); }, 400, tipo},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    const HttpResponse r = c.enviar();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json::parse(r.body), respuesta(c.mensaje));
  }
  // After all seven refusals the folder and both consultations' lists must still be empty.
  EXPECT_TRUE(en_carpeta().empty());
  EXPECT_EQ(lista(id_), "");
  EXPECT_EQ(lista(ajena), "");
}

TEST_P(MedicoEstudiosTest, TwoUploadsOfOneNameAreBothListedInUploadOrder) {
  const std::string a = subido("Informe Ecografía.PDF", "uno");
  const std::string b = subido("Informe Ecografía.PDF", "dos");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.ends_with(".PDF"));
  // The names are joined by a comma with no space, the earlier upload first.
  EXPECT_EQ(lista(id_), a + "," + b);
  EXPECT_EQ(ana_.get(base(id_) + "/" + b).body, "dos");
  const HttpResponse pdf = ana_.get(base(id_) + "/" + b);
  EXPECT_EQ(pdf.header("Content-Type"), "application/pdf");
  EXPECT_EQ(pdf.header("X-Content-Type-Options"), "nosniff");
  // The desktop window's PDF viewer runs as script of the document: no
  // sandbox, but no script of the file's own either.
  EXPECT_EQ(pdf.header("Content-Security-Policy"), "script-src 'none'");
}

TEST_P(MedicoEstudiosTest, ShowsOnlyNamesOfThisConsultationsListAndNothingOutsideTheFolder) {
  const std::string propio = subido("propio.png");
  const std::int64_t otra = consulta(kAna);
  const HttpResponse r = subir(ana_, otra, "de_otra.png");
  const std::string de_otra = json::parse(r.body)["filename"];
  // A file that lies in the folder but is in no list. The folder already exists here because
  // propio was uploaded first.
  std::ofstream(carpeta() / "suelto.pdf") << "suelto";
  const std::string volver = "/consulta/" + std::to_string(id_);
  // Once decoded, %2e is a dot, %2F a slash and %2C a comma. The last entry is the listed name
  // without its final letter, which a plain text search in the column would accept, so the match
  // has to be on whole names.
  const std::vector<std::string> ajenos = {
      de_otra,  // another consultation lists it
      "suelto.pdf",
      "%2e%2e",
      "%2e%2e%2fusers.db",
      "..%2F..%2Fusers.db",
      "%2Fetc%2Fpasswd",
      propio + "%2C" + de_otra,
      propio.substr(0, propio.size() - 1),
  };
  for (const std::string& nombre : ajenos) {
    SCOPED_TRACE(nombre);
    const HttpResponse v = ana_.get(base(id_) + "/" + nombre);
    EXPECT_TRUE(contiene(aviso_tras(ana_, v, volver), "Archivo no encontrado en esta consulta"));
    // No Content-Disposition means that the redirect did not carry any file along.
    EXPECT_TRUE(v.header("Content-Disposition").empty());
  }

  // Listed, but gone from the folder or not a plain name inside it.
  sql("UPDATE historia_clinica SET estudios_path = '" + propio +
      ",../../users.db,/etc/passwd,falta.pdf' WHERE id = " + std::to_string(id_));
  // These names are now in the list and pass the first check, so a later one must stop them. The
  // message shows which one answered: "en el servidor" here, "en esta consulta" above.
  for (const std::string nombre : {"..%2F..%2Fusers.db", "%2Fetc%2Fpasswd", "falta.pdf"}) {
    SCOPED_TRACE(nombre);
    const HttpResponse v = ana_.get(base(id_) + "/" + nombre);
    EXPECT_TRUE(contiene(aviso_tras(ana_, v, volver), "Archivo no encontrado en el servidor"));
  }
  // Bad entries in the same list do not keep the genuine one from being served.
  EXPECT_EQ(ana_.get(base(id_) + "/" + propio).status, 200);
}

TEST_P(MedicoEstudiosTest, RemovingAnUnlistedNameDeletesNothingAndTheLastOneLeavesAnEmptyList) {
  const std::string propio = subido("estudio.pdf");
  const std::int64_t otra = consulta(kAna);
  const std::string de_otra = json::parse(subir(ana_, otra, "x.png").body)["filename"];

  // Removing a name that is not listed answers success and changes nothing. de_otra is the telling
  // case: it is a real file of another consultation of the same doctor, and it must survive.
  for (const std::string& nombre :
       {de_otra, std::string("%2e%2e%2fusers.db"), std::string("no-existe.pdf")}) {
    SCOPED_TRACE(nombre);
    const HttpResponse r = ana_.post_form(base(id_) + "/" + nombre + "/eliminar", {});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body), respuesta("Archivo eliminado", true));
  }
  EXPECT_EQ(lista(id_), propio);
  EXPECT_EQ(lista(otra), de_otra);
  EXPECT_EQ(en_carpeta(), (std::set<std::string>{propio, de_otra}));
  // A listed name that leads out of the folder leaves the list, and only it.
  ASSERT_TRUE(fs::exists(server_.data_dir() / "users.db"));
  sql("UPDATE historia_clinica SET estudios_path = '../../users.db," + propio +
      "' WHERE id = " + std::to_string(id_));
  // Two steps up from uploads/estudios is the data directory, so the listed entry points at the
  // real users.db. The entry leaves the list and the file stays.
  EXPECT_EQ(ana_.post_form(base(id_) + "/..%2F..%2Fusers.db/eliminar", {}).status, 200);
  EXPECT_TRUE(fs::exists(server_.data_dir() / "users.db"));
  EXPECT_EQ(lista(id_), propio);

  const HttpResponse r = ana_.post_form(base(id_) + "/" + propio + "/eliminar", {});
  EXPECT_EQ(json::parse(r.body), respuesta("Archivo eliminado", true));
  EXPECT_EQ(lista(id_), "");
  EXPECT_EQ(en_carpeta(), std::set<std::string>{de_otra});
}

TEST_P(MedicoEstudiosTest, AnUploadOverSixteenMebibytesIs413AndStoresNothing) {
  // 16 * 1024 * 1024 is 16,777,216, so this content is one byte over before the multipart framing
  // is counted. The second upload stays 1,024 bytes below, which leaves room for the boundary and
  // the part's headers.
  const HttpResponse r = subir(ana_, id_, "grande.pdf", std::string(16 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(en_carpeta().empty());
  EXPECT_EQ(lista(id_), "");
  // Just under the limit, the whole request included, is taken.
  (void)subido("casi.pdf", std::string(16 * 1024 * 1024 - 1024, 'x'));
  EXPECT_EQ(en_carpeta().size(), 1u);
}

TEST_P(MedicoEstudiosTest, AnotherDoctorsConsultationIsRefusedOnAllThreeRoutes) {
  const std::string nombre = subido("privado.pdf", "de Ana");
  // Upload and removal refuse with a 403 and JSON, while viewing refuses with a redirect, so the
  // three routes are checked in two ways.
  const HttpResponse up = subir(bruno_, id_, "scan.png");
  EXPECT_EQ(up.status, 403);
  EXPECT_EQ(json::parse(up.body), respuesta("No tiene permisos"));
  const HttpResponse v = bruno_.get(base(id_) + "/" + nombre);
  EXPECT_NE(v.body, "de Ana");
  EXPECT_TRUE(
      contiene(aviso_tras(bruno_, v, "/dashboard"), "No tiene permisos para ver este archivo"));
  const HttpResponse rm = bruno_.post_form(base(id_) + "/" + nombre + "/eliminar", {});
  EXPECT_EQ(rm.status, 403);
  EXPECT_EQ(json::parse(rm.body), respuesta("No tiene permisos"));
  // Read after all three of Bruno's attempts: the list and the file are as Ana left them.
  EXPECT_EQ(lista(id_), nombre);
  EXPECT_EQ(en_carpeta(), std::set<std::string>{nombre});

  EXPECT_TRUE(contiene(aviso_tras(ana_, ana_.get(base(999999) + "/" + nombre), "/dashboard"),
                       "Consulta no encontrada"));
  const HttpResponse sin = ana_.post_form(base(999999) + "/" + nombre + "/eliminar", {});
  EXPECT_EQ(sin.status, 404);
  EXPECT_EQ(json::parse(sin.body), respuesta("Consulta no encontrada"));
}

TEST_P(MedicoEstudiosTest, EightSimultaneousUploadsAreAllListed) {
  constexpr int kSubidas = 8;
  // The vector is filled completely before any thread starts, because growing it could move
  // clients that the threads refer to.
  std::vector<HttpClient> clientes;
  for (int i = 0; i < kSubidas; ++i) {
    clientes.push_back(server_.client());
    testing::sign_in_as(clientes.back(), server_.app(), kAna, "medico", "1", backend_keys());
  }
  // Each thread waits until all eight have arrived, so the uploads overlap. A list update that
  // read the column, appended a name and wrote it back without protection could then lose names.
  std::latch salida(kSubidas);
  std::vector<int> status(kSubidas);
  std::vector<std::thread> hilos;
  for (int i = 0; i < kSubidas; ++i) {
    // i is captured by value because the loop changes it. Each thread writes only its own element
    // of status, so no lock is needed, and the values are read after the joins.
    hilos.emplace_back([&, i] {
      salida.arrive_and_wait();
      status[i] = subir(clientes[i], id_, "scan.png", std::string(256 * 1024, 'a' + i)).status;
    });
  }
  for (auto& h : hilos) h.join();
  EXPECT_EQ(status, std::vector<int>(kSubidas, 200));
  const std::vector<std::string> listados = lista_estudios(lista(id_));
  // The count is checked apart from the set below, since a name listed twice would disappear when
  // the set is built.
  EXPECT_EQ(listados.size(), static_cast<std::size_t>(kSubidas));
  EXPECT_EQ(std::set<std::string>(listados.begin(), listados.end()), en_carpeta());
}

TEST_P(MedicoEstudiosTest, AFailedListUpdateAnswers500AndLeavesNoFileBehind) {
  if (GetParam() == "postgresql") {
    // A PostgreSQL trigger calls a function, which must exist first, while the SQLite trigger
    // holds its statement itself. Both fire on updates of estudios_path alone, so reading the
    // consultation still works and just the list update fails.
    sql("CREATE FUNCTION fallo_estudios() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'lista bloqueada'; END $$");
    sql("CREATE TRIGGER fallo_estudios BEFORE UPDATE OF estudios_path ON historia_clinica "
        "FOR EACH ROW EXECUTE FUNCTION fallo_estudios()");
  } else {
    sql("CREATE TRIGGER fallo_estudios BEFORE UPDATE OF estudios_path ON historia_clinica "
        "BEGIN SELECT RAISE(ABORT, 'lista bloqueada'); END");
  }
  const HttpResponse r = subir(ana_, id_, "scan.png");
  EXPECT_EQ(r.status, 500);
  const json j = json::parse(r.body);
  EXPECT_EQ(j["success"], false);
  EXPECT_TRUE(j["message"].get<std::string>().starts_with("Error al subir archivo: ")) << j;
  EXPECT_TRUE(contiene(j["message"], "lista bloqueada")) << j;
  EXPECT_TRUE(en_carpeta().empty());

  // x.png is not in the list, and the answer is still 500: the route writes the column even when
  // no name leaves it, and the trigger refuses that write.
  const HttpResponse rm = ana_.post_form(base(id_) + "/x.png/eliminar", {});
  EXPECT_EQ(rm.status, 500);
  EXPECT_TRUE(json::parse(rm.body)["message"].get<std::string>().starts_with("Error: "));
}

TEST_P(MedicoEstudiosTest, ConsultationPageAndFormListTheStudies) {
  const std::string png = subido("rx.png");
  const std::string pdf = subido("informe.pdf");
  const std::string id = std::to_string(id_);
  for (const std::string& pagina : {"/consulta/" + id, "/consulta/" + id + "/editar"}) {
    SCOPED_TRACE(pagina);
    const std::string html = ana_.get(pagina).body;
    EXPECT_TRUE(contiene(html, "data-url-subir=\"" + base(id_) + "/subir\""));
    // The image is used directly as a picture source, so its address must be the one the viewing
    // route answers.
    EXPECT_TRUE(contiene(html, "src=\"" + base(id_) + "/" + png + "\""));  // the thumbnail
    EXPECT_TRUE(contiene(html, "data-nombre=\"" + pdf + "\""));
    EXPECT_TRUE(contiene(html, "data-url=\"" + base(id_) + "/" + pdf + "/eliminar\""));
    EXPECT_TRUE(contiene(html, "/js/medico_estudios.js\""));
    // Both pages show the studies in upload order, the image first.
    EXPECT_LT(html.find(png), html.find(pdf));
  }
  // A consultation that is not saved yet has no id to build an upload address from.
  EXPECT_FALSE(contiene(ana_.get("/consulta/nueva").body, "data-url-subir"));
}

// Runs the whole suite once for each clinic backend, which is why the failing trigger above is
// written in two dialects.
INSTANTIATE_TEST_SUITE_P(Backends, MedicoEstudiosTest, testing::kClinicBackends,
                         testing::backend_name);

}  // namespace
}  // namespace orvalis
