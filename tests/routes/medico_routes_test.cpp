// The `medico` route group on a real server: guard, scoping to the signed-in
// doctor, refusals, redirects and flash messages, and names that need
// encoding and escaping.
#include "routes/medico_routes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "routes/medico_comun.h"
#include "shell/local_clock.h"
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

// Exercises the doctor's pages, forms and JSON routes over HTTP, and checks the results both in
// the answers and in the database. The fixture signs two doctors in to the same clinic, so what
// one of them must not see is kept apart by the usuario column and not by separate databases.
// Tests prepare data either through the forms or by writing rows directly when they need a fixed
// date, state or owner. A form that succeeds answers a redirect whose message appears on the next
// page, while a form that is refused is drawn again with status 200 and the typed values.
constexpr const char* kAna = "ana@clinica.test";
constexpr const char* kBruno = "bruno@clinica.test";

// Text as the page templates escape it.
std::string escapado(const std::string& texto) {
  std::string out = html_escape(texto);
  // html_escape writes an apostrophe as &#39; and the templates write &apos;. O'Brien becomes
  // O&#39;Brien and then O&apos;Brien. The five characters are replaced, and searching again from
  // pos ends because the new text does not contain the old.
  for (auto pos = out.find("&#39;"); pos != std::string::npos; pos = out.find("&#39;", pos)) {
    out.replace(pos, 5, "&apos;");
  }
  return out;
}

bool contiene(const std::string& texto, const std::string& parte) {
  return texto.find(parte) != std::string::npos;
}

// The text of the element that starts at id="<id>" up to `fin`.
std::string bloque(const std::string& html, const std::string& id, const std::string& fin) {
  const auto inicio = html.find("id=\"" + id + "\"");
  if (inicio == std::string::npos) return {};
  // The search for fin starts at inicio, so a closing tag earlier in the page is not taken. If fin
  // does not occur, the length is larger than what is left and substr stops at the end of the
  // page.
  return html.substr(inicio, html.find(fin, inicio) - inicio);
}

// Run once with the clinic's SQLite file and once with the clinic's own
// PostgreSQL database named by the session's db_url.
class MedicoRoutesTest : public testing::ClinicBackendTest {
 protected:
  MedicoRoutesTest() : ana_(server_.client()), bruno_(server_.client()) {}

  void SetUp() override {
    ClinicBackendTest::SetUp();
    // The base SetUp can skip or fail without ending this method, so signing in has to wait for
    // this check.
    if (IsSkipped() || HasFatalFailure()) return;
    const auto keys = backend_keys();
    // Both doctors get the same clinic and the same backend keys, so their sessions read and write
    // the same tables.
    testing::sign_in_as(ana_, server_.app(), kAna, "medico", "1", keys);
    testing::sign_in_as(bruno_, server_.app(), kBruno, "medico", "1", keys);
  }

  const PatientRecords& patients() { return server_.app().patients(); }
  const AppointmentRecords& appointments() { return server_.app().appointments(); }
  // The database both doctors' sessions route to: clinic "1", or db_url.

  static std::string ruta_paciente(const std::string& nombre) {
    return "/paciente/" + url_encode(nombre);
  }

  // A consultation of `usuario` written directly; returns its id.
  std::int64_t consulta(const std::string& nombre, const std::string& usuario,
                        const std::string& motivo, const std::string& fecha = "") {
    DbRecord datos{{"nombre", nombre}, {"usuario", usuario}, {"motivo", motivo}};
    // A failed insert gives id 0 and does not stop the test here; the requests that use the id
    // then fail.
    const std::int64_t id = patients().crear_consulta(target(), datos).value_or(0);
    if (!fecha.empty())
      sql("UPDATE historia_clinica SET fecha_registro = ? WHERE id = ?", {fecha, id});
    return id;
  }
  void sql(const std::string& statement, const DbParams& params) {
    server_.app().clinical_db().get_connection(
        target(), [&](CompatConnection& conn) { conn.execute(statement, params); });
  }
  // Reads the names from the database and not from a page, so a test can tell what was stored from
  // what was drawn.
  std::vector<std::string> nombres(const std::string& usuario,
                                   const std::string& estado = "activo") {
    std::vector<std::string> out;
    for (const auto& r : patients().get_all_pacientes(target(), usuario, false, estado)) {
      out.push_back(r["nombre"].as_text());
    }
    return out;
  }

  // The next page's flash messages, as the layout shows them.
  std::string siguiente_pagina(HttpClient& c, const HttpResponse& redirect) {
    // A form that is drawn again answers 200, so this check also catches a post that was refused.
    EXPECT_EQ(redirect.status, 302);
    const HttpResponse page = c.follow(redirect);
    return page.body;
  }

  // The clients are made from server_ in the constructor, so it has to be declared before them.
  TestServer server_;
  HttpClient ana_;
  HttpClient bruno_;
};

TEST_P(MedicoRoutesTest, GuardSendsAnonymousToSignInAndRefusesOtherRoles) {
  HttpClient anonimo = server_.client();
  HttpClient admin = server_.client();
  HttpClient secretaria = server_.client();
  testing::sign_in_as(admin, server_.app(), "root@clinica.test", "admin");
  testing::sign_in_as(secretaria, server_.app(), "sec@clinica.test", "secretaria");
  // The patient and the consultation in these addresses do not exist, so a 403 shows that the role
  // is checked before any lookup. The two API addresses behave like the pages: an anonymous caller
  // is redirected there too.
  const std::vector<std::string> rutas = {"/dashboard",
                                          "/pacientes",
                                          "/pacientes/nuevo",
                                          "/pacientes/Ana/editar",
                                          "/paciente/Ana",
                                          "/api/pacientes/buscar?q=a",
                                          "/api/pacientes/datos/Ana",
                                          "/consulta/nueva",
                                          "/consulta/1",
                                          "/consulta/1/editar",
                                          "/comparar/1"};
  for (const std::string& ruta : rutas) {
    SCOPED_TRACE(ruta);
    const HttpResponse anon = anonimo.get(ruta);
    EXPECT_EQ(anon.status, 302);
    // Only the beginning is compared, because the value of next differs from address to address.
    EXPECT_EQ(anon.location().rfind("/iniciosesion?next=", 0), 0u) << anon.location();
    EXPECT_EQ(admin.get(ruta).status, 403);
    EXPECT_EQ(secretaria.get(ruta).status, 403);
  }
  EXPECT_EQ(admin.post_form("/consulta/1/eliminar", {}).status, 403);
  // The refusal's message waits in the session for the next page.
  const auto avisos =
      server_.app().sessions().decode(admin.cookie("session").value_or("")).peek_flashes();
  // back() on an empty list is undefined, so the test has to stop here if there is no message.
  ASSERT_FALSE(avisos.empty());
  EXPECT_EQ(avisos.back().message, "No tiene permisos para acceder a esta sección");
  EXPECT_EQ(avisos.back().category, "danger");
  EXPECT_TRUE(contiene(anonimo.get("/iniciosesion").body, "Por favor inicie sesión para acceder"));
}

TEST_P(MedicoRoutesTest, PatientFormsRefuseEmptyNameAndKeepTypedValues) {
  // Registration: the typed values come back; nothing is stored.
  HttpResponse r = ana_.post_form(
      "/pacientes/nuevo", {{"nombre", "   "}, {"contacto", "555-1234"}, {"profesion", "Docente"}});
  // Status 200 and not a redirect: the form is drawn again in the same answer, which is how the
  // typed values are kept.
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(contiene(r.body, "El nombre del paciente es requerido"));
  EXPECT_TRUE(contiene(r.body, "value=\"555-1234\""));
  EXPECT_TRUE(contiene(r.body, "value=\"Docente\""));
  EXPECT_TRUE(nombres(kAna).empty());

  // Editing: the typed values come back; the stored ones stay.
  r = ana_.post_form("/pacientes/nuevo", {{"nombre", " Lía Gómez "}, {"contacto", "111"}});
  EXPECT_EQ(r.location(), "/pacientes");
  EXPECT_TRUE(contiene(ana_.follow(r).body, "Paciente registrado exitosamente"));
  // The patient was registered with a space on each side of the name. This address uses the
  // trimmed form, so it works only if the name was trimmed before it was stored.
  r = ana_.post_form("/pacientes/" + url_encode("Lía Gómez") + "/editar",
                     {{"nombre", "\t "}, {"contacto", "999"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(contiene(r.body, "El nombre del paciente es requerido"));
  EXPECT_TRUE(contiene(r.body, "value=\"999\""));
  const auto info = patients().get_paciente_info(target(), "Lía Gómez", std::string(kAna));
  ASSERT_TRUE(info.has_value());
  // The refused edit typed 999, and the row must still hold the first value.
  EXPECT_EQ((*info)["contacto"].as_text(), "111");
}

TEST_P(MedicoRoutesTest, ConsultationFormsRefuseEmptyNameAndKeepTypedValues) {
  HttpResponse r =
      ana_.post_form("/consulta/nueva", {{"nombre", "  "}, {"motivo", "Cefalea tensional"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(contiene(r.body, "El nombre del paciente es requerido"));
  EXPECT_TRUE(contiene(r.body, "Cefalea tensional"));

  const std::int64_t id = consulta("Rosa Paz", kAna, "Control anual");
  const std::string editar = "/consulta/" + std::to_string(id) + "/editar";
  r = ana_.post_form(editar, {{"nombre", ""}, {"motivo", "Otro motivo"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(contiene(r.body, "El nombre del paciente es requerido"));
  EXPECT_TRUE(contiene(r.body, "Otro motivo"));  // what was typed, not the stored row
  // The form shows the typed reason while the row keeps the old one, so the redrawn page cannot be
  // taken as a sign that something was saved.
  EXPECT_EQ((*patients().get_consulta_by_id(target(), id))["motivo"].as_text(), "Control anual");
}

TEST_P(MedicoRoutesTest, AFailedConsultationSaveShowsTheTypedTextAndTheMessage) {
  const std::int64_t id = consulta("Rosa Paz", kAna, "Control anual");
  // From here on the table refuses every write, as a read-only database does.
  if (GetParam() == "postgresql") {
    // NOT VALID leaves existing rows unchecked, so the constraint can be added although Rosa Paz's
    // row breaks it. Each later insert or update is checked against false and fails.
    sql("ALTER TABLE historia_clinica ADD CONSTRAINT solo_lectura CHECK (false) NOT VALID", {});
  } else {
    // An SQLite trigger handles a single event, so inserting and updating need one each.
    for (const char* event : {"INSERT", "UPDATE"}) {
      sql(std::string("CREATE TRIGGER solo_lectura_") + event + " BEFORE " + event +
              " ON historia_clinica BEGIN"
              " SELECT RAISE(ABORT, 'attempt to write a readonly database'); END",
          {});
    }
  }
  const std::string evolucion = "Mejoría parcial tras 10 días de tratamiento";
  HttpResponse r = ana_.post_form(
      "/consulta/nueva", {{"nombre", "Rosa Paz"}, {"motivo", "Fiebre"}, {"evolucion", evolucion}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(contiene(r.body, "Error al crear consulta: "));
  EXPECT_TRUE(contiene(r.body, evolucion));
  // The closing tag is part of the match, so the text must stand at the end of a text area and not
  // merely somewhere on the page.
  EXPECT_TRUE(contiene(r.body, ">Fiebre</textarea>"));

  // The id was created before the writes were blocked, so this request gets past the lookup and
  // fails at the update.
  r = ana_.post_form("/consulta/" + std::to_string(id) + "/editar",
                     {{"nombre", "Rosa Paz"}, {"motivo", "Control con cambios"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(contiene(r.body, "Error al actualizar consulta: "));
  EXPECT_TRUE(contiene(r.body, "Control con cambios"));
}

// The name is part of the patient page's address, where browsers resolve "." and ".." as path
// steps. Such a patient could be stored but not opened, so both forms refuse the name first.
TEST_P(MedicoRoutesTest, NamesThatCannotBeOpenedAreRefusedOnBothForms) {
  struct Case {
    std::string nombre;
    const char* mensaje;
  };
  // The messages are compared as they stand in the page, with quotes written as &quot;. As for
  // lengths, 201 letters are one over the limit, and 101 + 100 letters and one ñ make 202
  // characters in 203 bytes.
  const Case cases[] = {
      {".", "no puede ser &quot;.&quot; ni &quot;..&quot;"},
      {"..", "no puede ser &quot;.&quot; ni &quot;..&quot;"},
      {"Ana\r\nDíaz", "no puede contener saltos de línea"},
      {"Ana\tDíaz", "no puede contener saltos de línea"},
      {std::string(201, 'a'), "no puede superar los 200 caracteres"},
      {std::string(101, 'a') + std::string(100, 'a') + "\xC3\xB1", "no puede superar"},
  };
  for (const Case& c : cases) {
    // The name is cut to 20 bytes so that the very long ones do not fill the failure output.
    SCOPED_TRACE(c.nombre.substr(0, 20));
    HttpResponse r = ana_.post_form("/pacientes/nuevo", {{"nombre", c.nombre}, {"contacto", "77"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(contiene(r.body, c.mensaje));
    EXPECT_TRUE(contiene(r.body, "value=\"77\""));
    r = ana_.post_form("/consulta/nueva", {{"nombre", c.nombre}, {"motivo", "Tos seca"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(contiene(r.body, c.mensaje));
    EXPECT_TRUE(contiene(r.body, "Tos seca"));
  }
  // Neither form may have stored a patient for any of the refused names.
  EXPECT_TRUE(nombres(kAna).empty());
  // Two hundred characters, accented ones counted once, are a name.
  const std::string largo = std::string(199, 'a') + "\xC3\xB1";
  // 199 letters and an ñ of two bytes are 200 characters in 201 bytes, so a limit counted in bytes
  // would refuse this name.
  EXPECT_EQ(ana_.post_form("/pacientes/nuevo", {{"nombre", largo}}).status, 302);
  EXPECT_EQ(ana_.get(ruta_paciente(largo)).status, 200);
}

TEST_P(MedicoRoutesTest, RegisteringTheSameNameTwiceListsOnePatientWithTheLaterData) {
  for (const char* tel : {"111", "222"}) {
    EXPECT_EQ(
        ana_.post_form("/pacientes/nuevo", {{"nombre", "Eva Ruiz"}, {"contacto", tel}}).status,
        302);
  }
  // The second registration does not produce a second entry in the list, and the contact read
  // below is the later one, 222.
  EXPECT_EQ(nombres(kAna), std::vector<std::string>{"Eva Ruiz"});
  const json datos = json::parse(ana_.get("/api/pacientes/datos/Eva%20Ruiz").body);
  EXPECT_EQ(datos["contacto"], "222");
  EXPECT_TRUE(datos["nro_id"].is_null());  // a patient-only record keeps no empty document
  std::vector<std::string> claves;
  // The JSON object keeps its keys sorted, so they come out alphabetically whatever order the
  // route adds them in. Comparing the whole list fails on an added field as well as on a missing
  // one.
  for (const auto& [clave, valor] : datos.items()) claves.push_back(clave);
  EXPECT_EQ(claves,
            (std::vector<std::string>{"contacto", "contacto_familiar", "direccion", "email",
                                      "fecha_nac", "found", "nacionalidad", "nombre", "nro_id",
                                      "num_afiliado", "obra_social", "profesion", "sexo"}));
}

TEST_P(MedicoRoutesTest, RenameMovesPatientAndAppointmentsAndOldNameFindsNothing) {
  ASSERT_EQ(ana_.post_form("/pacientes/nuevo", {{"nombre", "Ana Díaz"}}).status, 302);
  (void)appointments().crear_turno(target(), {{"paciente_nombre", "Ana Díaz"},
                                              {"fecha", "2030-01-02"},
                                              {"hora", "10:00"},
                                              {"medico", kAna}});
  (void)appointments().crear_turno(target(), {{"paciente_nombre", "Ana Díaz"},
                                              {"fecha", "2030-01-02"},
                                              {"hora", "11:00"},
                                              {"medico", kBruno}});

  const HttpResponse r = ana_.post_form("/pacientes/" + url_encode("Ana Díaz") + "/editar",
                                        {{"nombre", "  Ana María Díaz "}, {"contacto", "444"}});
  // The redirect uses the new name, trimmed, because the address with the old one stops working at
  // this moment.
  EXPECT_EQ(r.location(), ruta_paciente("Ana María Díaz"));
  const std::string pagina = siguiente_pagina(ana_, r);
  EXPECT_TRUE(contiene(pagina, "Paciente actualizado exitosamente"));
  EXPECT_TRUE(contiene(pagina, "Ana María Díaz"));

  const HttpResponse vieja = ana_.get(ruta_paciente("Ana Díaz"));
  EXPECT_EQ(vieja.location(), "/pacientes");
  EXPECT_TRUE(contiene(ana_.follow(vieja).body, "Paciente no encontrado"));
  EXPECT_EQ(ana_.get("/pacientes/" + url_encode("Ana Díaz") + "/editar").location(), "/pacientes");
  // The whole object is compared: for an unknown name the answer has no other key that could carry
  // the patient's data.
  EXPECT_EQ(json::parse(ana_.get("/api/pacientes/datos/" + url_encode("Ana Díaz")).body),
            json({{"found", false}}));

  const auto turnos = appointments().get_turnos(target());
  // The two appointments come back by time, 10:00 for Ana and 11:00 for Bruno. Ana's takes the new
  // name and also the phone typed in the same form.
  ASSERT_EQ(turnos.size(), 2u);
  EXPECT_EQ(turnos[0]["paciente_nombre"].as_text(), "Ana María Díaz");
  EXPECT_EQ(turnos[0]["paciente_telefono"].as_text(), "444");
  EXPECT_EQ(turnos[1]["paciente_nombre"].as_text(), "Ana Díaz");  // Bruno's stays
}

TEST_P(MedicoRoutesTest, NameOnlyAnotherDoctorUsesIsNeverFoundAndBecomesASeparatePatient) {
  ASSERT_EQ(
      bruno_.post_form("/pacientes/nuevo", {{"nombre", "Juan Pérez"}, {"contacto", "B-1"}}).status,
      302);
  const std::string nombre = url_encode("Juan Pérez");
  EXPECT_EQ(ana_.get("/paciente/" + nombre).location(), "/pacientes");
  EXPECT_EQ(ana_.get("/pacientes/" + nombre + "/editar").location(), "/pacientes");
  // X is an acceptable name, so the refusal is due to the patient in the address and not to the
  // form's values.
  EXPECT_EQ(ana_.post_form("/pacientes/" + nombre + "/editar", {{"nombre", "X"}}).location(),
            "/pacientes");
  EXPECT_EQ(json::parse(ana_.get("/api/pacientes/datos/" + nombre).body)["found"], false);
  EXPECT_EQ(json::parse(ana_.get("/api/pacientes/buscar?q=Juan").body), json::array());
  // Without a search text the route answers the doctor's whole list, and Ana's is still empty.
  EXPECT_EQ(json::parse(ana_.get("/api/pacientes/buscar").body), json::array());
  EXPECT_FALSE(contiene(ana_.get("/pacientes").body, "Juan Pérez"));
  EXPECT_FALSE(contiene(ana_.get("/dashboard").body, "Juan Pérez"));

  HttpResponse r =
      ana_.post_form("/consulta/nueva",
                     {{"nombre", "Juan Pérez"}, {"contacto", "A-1"}, {"motivo", "  Tos seca  "}});
  EXPECT_EQ(r.location(), "/paciente/" + nombre);
  EXPECT_TRUE(contiene(ana_.follow(r).body, "Consulta creada exitosamente"));
  // One name now stands for two patients, and each doctor reads the contact they typed themselves:
  // A-1 for Ana, B-1 for Bruno.
  EXPECT_EQ(json::parse(ana_.get("/api/pacientes/datos/" + nombre).body)["contacto"], "A-1");
  EXPECT_EQ(json::parse(bruno_.get("/api/pacientes/datos/" + nombre).body)["contacto"], "B-1");
  const auto consultas =
      patients().get_consultas_paciente(target(), "Juan Pérez", std::string(kAna));
  ASSERT_EQ(consultas.size(), 1u);
  EXPECT_EQ(consultas[0]["motivo"].as_text(), "  Tos seca  ");  // stored as sent
  // Bruno registered the patient without writing a consultation, and a patient-only record does
  // not count as one.
  EXPECT_TRUE(
      patients().get_consultas_paciente(target(), "Juan Pérez", std::string(kBruno)).empty());
}

TEST_P(MedicoRoutesTest, AnotherDoctorsConsultationIsRefusedOnEveryRoute) {
  const std::int64_t ajena = consulta("Marta Gil", kBruno, "Privado de Bruno");
  const std::string id = std::to_string(ajena);
  // A consultation of another doctor and one that does not exist lead to the same page, and the
  // messages tell them apart. 999999 is far above any id created here.
  const struct {
    std::string ruta;
    std::string mensaje;
  } paginas[] = {
      {"/consulta/" + id, "No tiene permisos para ver esta consulta"},
      {"/consulta/" + id + "/editar", "No tiene permisos para editar esta consulta"},
      {"/comparar/" + id, "No tiene permisos"},
      {"/consulta/999999", "Consulta no encontrada"},
      {"/consulta/999999/editar", "Consulta no encontrada"},
      {"/comparar/999999", "Consulta no encontrada"},
  };
  for (const auto& p : paginas) {
    SCOPED_TRACE(p.ruta);
    const HttpResponse r = ana_.get(p.ruta);
    EXPECT_EQ(r.location(), "/dashboard");
    const std::string pagina = ana_.follow(r).body;
    EXPECT_TRUE(contiene(pagina, p.mensaje));
    // The private reason is looked for on the page the refusal leads to, so it must not slip into
    // the message or the dashboard either.
    EXPECT_FALSE(contiene(pagina, "Privado de Bruno"));
  }
  HttpResponse r = ana_.post_form("/consulta/" + id + "/editar",
                                  {{"nombre", "Marta Gil"}, {"motivo", "Cambiado"}});
  EXPECT_EQ(r.location(), "/dashboard");
  EXPECT_TRUE(contiene(ana_.follow(r).body, "No tiene permisos para editar esta consulta"));

  // Deleting answers JSON with a status of its own, 403 or 404, where the pages above answer a
  // redirect.
  r = ana_.post_form("/consulta/" + id + "/eliminar", {});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(json::parse(r.body), json({{"success", false}, {"message", "No tiene permisos"}}));
  r = ana_.post_form("/consulta/999999/eliminar", {});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(json::parse(r.body), json({{"success", false}, {"message", "Consulta no encontrada"}}));

  // Read from the database after the edit and the deletion were refused: the row is still there
  // and still has its text.
  const auto fila = patients().get_consulta_by_id(target(), ajena);
  ASSERT_TRUE(fila.has_value());
  EXPECT_EQ((*fila)["motivo"].as_text(), "Privado de Bruno");
}

TEST_P(MedicoRoutesTest, DeletingAnswersWhereToGoForNamesThatNeedEncoding) {
  // The name mixes characters that matter in HTML (', &, <, > and ") with a slash and a space that
  // matter in an address and a letter outside ASCII.
  const std::string nombre = "O'Brien & <Hijos>/Ñandú \"2\"";
  const std::int64_t id = consulta(nombre, kAna, "Primera");
  (void)consulta(nombre, kAna, "Segunda");
  // The second consultation keeps the patient in existence, so the address in the answer has a
  // page to show.
  const HttpResponse r = ana_.post_form("/consulta/" + std::to_string(id) + "/eliminar", {});
  EXPECT_EQ(r.status, 200);
  const json answer = json::parse(r.body);
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["redirect"], ruta_paciente(nombre));
  EXPECT_FALSE(patients().get_consulta_by_id(target(), id).has_value());

  // The address is requested exactly as the answer gave it, without encoding it again, as a script
  // following it would do.
  const HttpResponse pagina = ana_.get(answer["redirect"].get<std::string>());
  EXPECT_EQ(pagina.status, 200);
  EXPECT_TRUE(contiene(pagina.body, escapado(nombre)));
  // Together with the check above, this shows that the name appears in its escaped form and that
  // its markup does not appear raw.
  EXPECT_FALSE(contiene(pagina.body, "<Hijos>"));
  EXPECT_TRUE(contiene(pagina.body, "Segunda"));
  EXPECT_FALSE(contiene(pagina.body, "Primera"));
}

TEST_P(MedicoRoutesTest, NamesWithSlashesAndMarkupWorkInEveryAddress) {
  // The name contains the text &amp; itself. It has to be escaped once more, or the page would
  // show a plain & in its place.
  const std::string nombre = "Pía <b>&amp;</b> / Ñ'o";
  HttpResponse r = ana_.post_form("/pacientes/nuevo", {{"nombre", nombre}, {"contacto", "1"}});
  ASSERT_EQ(r.status, 302);
  const std::string lista = ana_.follow(r).body;
  EXPECT_FALSE(contiene(lista, "<b>&amp;</b>"));
  // The list links to the patient page and the edit page; both answer.
  const std::string enlace = ruta_paciente(nombre);
  // The encoded address is also escaped for HTML because it stands inside an attribute.
  EXPECT_TRUE(contiene(lista, "href=\"" + html_escape(enlace) + "\""));
  EXPECT_EQ(ana_.get(enlace).status, 200);
  const std::string editar = "/pacientes/" + url_encode(nombre, true) + "/editar";
  r = ana_.get(editar);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(contiene(r.body, "value=\"" + escapado(nombre) + "\""));
  // The new name ends in /2, so both the redirect and the data route must treat a further slash as
  // part of the name.
  r = ana_.post_form(editar, {{"nombre", nombre + "/2"}, {"contacto", "2"}});
  EXPECT_EQ(r.location(), ruta_paciente(nombre + "/2"));
  EXPECT_EQ(
      json::parse(ana_.get("/api/pacientes/datos/" + url_encode(nombre + "/2")).body)["contacto"],
      "2");
}

TEST_P(MedicoRoutesTest, ArchivedPatientsListSeparatelyAndComeBackWithANewConsultation) {
  (void)consulta("Activo Uno", kAna, "a", "2026-01-01 10:00:00");
  (void)consulta("Archivado Dos", kAna, "b", "2026-01-01 10:00:00");
  // Only the state is changed here. The dates are equal, so it alone can decide which list a
  // patient is in.
  sql("UPDATE historia_clinica SET estado = 'exportado' WHERE nombre = ?", {"Archivado Dos"});

  const std::string activos = ana_.get("/pacientes").body;
  EXPECT_TRUE(contiene(activos, "Activo Uno"));
  EXPECT_FALSE(contiene(activos, "Archivado Dos"));
  const std::string archivados = ana_.get("/pacientes?estado=exportado").body;
  EXPECT_FALSE(contiene(archivados, "Activo Uno"));
  EXPECT_TRUE(contiene(archivados, "Archivado Dos"));
  // An unknown state gives an empty list and does not fall back to the active patients.
  const std::string ninguno = ana_.get("/pacientes?estado=otro").body;
  EXPECT_FALSE(contiene(ninguno, "Activo Uno"));
  EXPECT_FALSE(contiene(ninguno, "Archivado Dos"));
  // The search covers active patients only, although the archived patient's own page still opens.
  EXPECT_EQ(json::parse(ana_.get("/api/pacientes/buscar?q=Dos").body), json::array());
  EXPECT_EQ(ana_.get(ruta_paciente("Archivado Dos")).status, 200);  // still shown

  // The new consultation becomes the patient's current record. It is active, which moves the
  // patient out of the archived list without touching the older row.
  ASSERT_EQ(ana_.post_form("/consulta/nueva", {{"nombre", "Archivado Dos"}}).status, 302);
  EXPECT_TRUE(contiene(ana_.get("/pacientes").body, "Archivado Dos"));
  EXPECT_FALSE(contiene(ana_.get("/pacientes?estado=exportado").body, "Archivado Dos"));
}

TEST_P(MedicoRoutesTest, SearchWithEmptyTextAnswersTheWholeActiveList) {
  (void)consulta("Beto Sosa", kAna, "x");
  (void)consulta("Carla Ríos", kAna, "y");
  // No parameter, an empty one and one of two spaces must all count as no search text.
  for (const char* q : {"", "?q=", "?q=%20%20"}) {
    SCOPED_TRACE(q);
    const json todos = json::parse(ana_.get(std::string("/api/pacientes/buscar") + q).body);
    ASSERT_EQ(todos.size(), 2u);
    EXPECT_EQ(todos[0]["nombre"], "Beto Sosa");
  }
  // The spaces around Carla are dropped before searching, otherwise the name would not match.
  const json uno = json::parse(ana_.get("/api/pacientes/buscar?q=%20Carla%20").body);
  ASSERT_EQ(uno.size(), 1u);
  EXPECT_EQ(uno[0]["nombre"], "Carla Ríos");
  EXPECT_TRUE(uno[0].contains("ultima_consulta"));
}

TEST_P(MedicoRoutesTest, SearchHitsAnswerTheirRecordsAsJsonWholeAndInSlices) {
  // The hits are written straight into the answer: the bytes are those of
  // the hits' records as JSON, odd texts and null fields included.
  (void)consulta("Ana \"la\" Pérez", kAna, "x", "2026-01-01 10:00:00");
  (void)consulta("Ana Núñez", kAna, "y", "2026-01-02 10:00:00");
  (void)consulta("Anabel", kAna, "z", "2026-01-03 10:00:00");
  // The backslash, the line break, the tab and the control character each need an escape in JSON,
  // and the two NULL columns must come out as null.
  sql("UPDATE historia_clinica SET contacto = ?, email = NULL, nro_id = NULL WHERE nombre = ?",
      {"tel\\1\n2\t\x01", "Ana Núñez"});
  // These records serve as the expected answer, so their order matters: the slices below are
  // compared by position.
  const auto hits = patients().search_pacientes(target(), "ana", kAna);
  ASSERT_EQ(hits.size(), 3u);
  // These arguments give compact output, leave accented letters as they are, and replace invalid
  // UTF-8 where the default would throw.
  const auto dump = [](const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  EXPECT_EQ(ana_.get("/api/pacientes/buscar?q=ana").body, dump(medico::a_json(hits)));
  // Positions count from 0, so desde=1 with cuantos=1 is the second hit alone. Without cuantos the
  // slice runs to the end, and desde=3 is just past the three hits and gives an empty array.
  EXPECT_EQ(ana_.get("/api/pacientes/buscar?q=ana&desde=1&cuantos=1").body,
            dump(json::array({medico::a_json(hits[1])})));
  EXPECT_EQ(ana_.get("/api/pacientes/buscar?q=ana&desde=2").body,
            dump(json::array({medico::a_json(hits[2])})));
  EXPECT_EQ(ana_.get("/api/pacientes/buscar?q=ana&desde=3").body, "[]");
}

TEST_P(MedicoRoutesTest, LongActiveListsShowTheirFirstRowsAndTheSearchRouteGivesTheRest) {
  // 60 patients: the page draws 50 and says how many there are; the search
  // route answers any slice of the same list, in the same order.
  server_.app().clinical_db().get_connection(target(), [&](CompatConnection& conn) {
    // The rows are written over one connection and not through 60 form posts. Two digits in each
    // name make the alphabetical order equal to the numeric one, 09 before 10.
    for (int i = 0; i < 60; ++i) {
      char nombre[32];
      std::snprintf(nombre, sizeof nombre, "Paciente %02d", i);
      // Rows inserted this way are patient-only records, and they all have the same date, so the
      // date cannot decide their order.
      conn.execute(
          "INSERT INTO historia_clinica (nombre, usuario, fecha_registro, es_solo_paciente) "
          "VALUES (?, ?, '2026-01-01 10:00:00', 1)",
          {nombre, kAna});
    }
  });
  for (const char* ruta : {"/dashboard", "/pacientes"}) {
    SCOPED_TRACE(ruta);
    const std::string pagina = ana_.get(ruta).body;
    // Counting from 00, the 50 rows drawn end at Paciente 49, and the total still tells the page's
    // script that 10 more exist.
    EXPECT_TRUE(contiene(pagina, "data-mostradas=\"50\" data-total=\"60\""));
    EXPECT_TRUE(contiene(pagina, ">Paciente 49<"));
    EXPECT_FALSE(contiene(pagina, ">Paciente 50<"));
  }
  // cuantos is an upper bound: 200 are asked for from position 50, and the 10 that remain come
  // back.
  const json resto = json::parse(ana_.get("/api/pacientes/buscar?q=&desde=50&cuantos=200").body);
  ASSERT_EQ(resto.size(), 10u);
  EXPECT_EQ(resto[0]["nombre"], "Paciente 50");
  EXPECT_EQ(resto[9]["nombre"], "Paciente 59");
  // Values that cannot be used are not an error. A negative start, a start that is no number, a
  // count of zero and a huge count each still give an answer that begins with the first patient.
  for (const char* malo : {"desde=-1", "desde=x&cuantos=0", "desde=0&cuantos=99999999999"}) {
    SCOPED_TRACE(malo);
    const auto r = ana_.get(std::string("/api/pacientes/buscar?q=&") + malo);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body)[0]["nombre"], "Paciente 00");
  }
  // Leaving out both desde and cuantos gives the whole list, so the page's limit of 50 does not
  // apply to this route.
  EXPECT_EQ(json::parse(ana_.get("/api/pacientes/buscar").body).size(), 60u);
  EXPECT_TRUE(json::parse(ana_.get("/api/pacientes/buscar?desde=60").body).empty());
}

TEST_P(MedicoRoutesTest, ListCountsAndPagesLeaveOutPatientsWhoseCurrentRecordIsArchived) {
  // The page's count and first rows come from a count and a page of the
  // current records, not from the whole list: an archived patient, and one
  // whose newest record is archived though an older one is not, are in
  // neither; a newer active record brings a patient back.
  consulta("Activa Uno", kAna, "m", "2026-01-01 10:00:00");
  consulta("Archivada", kAna, "m", "2026-01-01 10:00:00");
  consulta("Vuelve", kAna, "m", "2026-01-01 10:00:00");
  consulta("Nueva Archivada", kAna, "m", "2026-01-01 10:00:00");
  // The newest of this patient's two records. Its id is kept so that this row alone can be
  // archived below.
  const std::int64_t ultima = consulta("Nueva Archivada", kAna, "m", "2026-02-01 10:00:00");
  consulta("De Bruno", kBruno, "m", "2026-01-01 10:00:00");
  // The return value must be above 0, which shows that rows were archived before the lists are
  // judged.
  ASSERT_GT(patients().archivar_paciente(target(), "Archivada", kAna), 0);
  ASSERT_GT(patients().archivar_paciente(target(), "Vuelve", kAna), 0);
  consulta("Vuelve", kAna, "m", "2026-03-01 10:00:00");
  // Archiving by id leaves the January row active. A count of active rows would still include this
  // patient, while one based on the newest row leaves the name out.
  sql("UPDATE historia_clinica SET estado = 'exportado' WHERE id = ?", {ultima});

  for (const char* ruta : {"/dashboard", "/pacientes"}) {
    SCOPED_TRACE(ruta);
    const std::string pagina = ana_.get(ruta).body;
    // Ana has four names, two of which are archived at present. Both numbers must be 2, so the
    // count and the rows follow the same rule.
    EXPECT_TRUE(contiene(pagina, "data-mostradas=\"2\" data-total=\"2\""));
    EXPECT_TRUE(contiene(pagina, ">Activa Uno<"));
    EXPECT_TRUE(contiene(pagina, ">Vuelve<"));
    EXPECT_FALSE(contiene(pagina, ">Archivada<"));
    EXPECT_FALSE(contiene(pagina, ">Nueva Archivada<"));
    // The angle brackets tie the match to the whole text of an element, so ">Archivada<" above
    // cannot be satisfied by "Nueva Archivada".
    EXPECT_FALSE(contiene(pagina, ">De Bruno<"));
  }
  const json pagina = json::parse(ana_.get("/api/pacientes/buscar?q=&desde=0").body);
  ASSERT_EQ(pagina.size(), 2u);
  // Activa Uno comes first although the current record of Vuelve is newer, so the list is not
  // sorted by latest visit.
  EXPECT_EQ(pagina[0]["nombre"], "Activa Uno");
  EXPECT_EQ(pagina[1]["nombre"], "Vuelve");
  // A slice from 0 and the full list must be equal, so a page can be completed from the route
  // without gaps or repeated names.
  EXPECT_EQ(pagina, json::parse(ana_.get("/api/pacientes/buscar").body));
  const std::string archivados = ana_.get("/pacientes?estado=exportado").body;
  EXPECT_TRUE(contiene(archivados, ">Archivada<"));
  EXPECT_TRUE(contiene(archivados, ">Nueva Archivada<"));
  EXPECT_FALSE(contiene(archivados, ">Vuelve<"));
}

TEST_P(MedicoRoutesTest, DashboardShowsTheEarliestPendingAppointmentOfToday) {
  // Checked before any appointment exists, so the section is shown with its empty text and is not
  // left out.
  EXPECT_TRUE(contiene(bloque(ana_.get("/dashboard").body, "proximo-turno", "</section>"),
                       "No hay turnos pendientes para hoy"));
  const std::string hoy = local_date();
  // Each row earlier than 09:45 has a reason to be passed over: 06:00 is on another day, 07:00
  // belongs to Bruno, and 08:00, 08:15 and 08:30 are not pending. 11:30 qualifies but is later,
  // and it is inserted first so that insertion order cannot give the right answer.
  const struct {
    const char* paciente;
    const char* hora;
    const char* estado;
    const char* medico;
    std::string fecha;
  } turnos[] = {
      {"Tarde Pendiente", "11:30", "pendiente", kAna, hoy},
      {"Temprano Confirmado", "08:00", "confirmado", kAna, hoy},
      {"Temprano Atendido", "08:15", "atendido", kAna, hoy},
      {"Temprano Cancelado", "08:30", "cancelado", kAna, hoy},
      {"Del Otro Médico", "07:00", "pendiente", kBruno, hoy},
      {"Otro Día", "06:00", "pendiente", kAna, "2001-01-01"},
      {"Primero Pendiente", "09:45", "pendiente", kAna, hoy},
  };
  for (const auto& t : turnos) {
    (void)appointments().crear_turno(target(), {{"paciente_nombre", t.paciente},
                                                {"fecha", t.fecha},
                                                {"hora", t.hora},
                                                {"estado", t.estado},
                                                {"medico", t.medico}});
  }
  // The section is cut out because the agenda on the same page also contains these names and
  // times.
  const std::string proximo = bloque(ana_.get("/dashboard").body, "proximo-turno", "</section>");
  EXPECT_TRUE(contiene(proximo, "09:45")) << proximo;
  EXPECT_TRUE(contiene(proximo, "Primero Pendiente"));
  EXPECT_TRUE(contiene(proximo, "/consulta/nueva?paciente=Primero%20Pendiente"));
  // The day's agenda lists the doctor's own appointments of today only.
  const std::string agenda = bloque(ana_.get("/dashboard").body, "agenda-hoy", "</ul>");
  // Unlike the next-appointment section, the agenda keeps appointments in any state, the cancelled
  // one included.
  EXPECT_TRUE(contiene(agenda, "Temprano Cancelado"));
  EXPECT_FALSE(contiene(agenda, "Del Otro Médico"));
  EXPECT_FALSE(contiene(agenda, "Otro Día"));
  // The 11:30 appointment was stored first, so this order has to come from sorting by time.
  EXPECT_LT(agenda.find("08:00"), agenda.find("11:30"));
}

TEST_P(MedicoRoutesTest, ComparingSetsTheNewestOfTheSameDoctorBesideTheChosenOne) {
  const std::int64_t vieja = consulta("Nora Paz", kAna, "Motivo viejo", "2026-01-01 09:00:00");
  const std::int64_t nueva = consulta("Nora Paz", kAna, "Motivo nuevo", "2026-02-01 09:00:00");
  (void)consulta("Nora Paz", kBruno, "Motivo de Bruno", "2026-03-01 09:00:00");

  // Bruno's consultation is the newest of the three. Choosing by patient name and date alone would
  // put his text beside Ana's.
  const std::string lado_a_lado = ana_.get("/comparar/" + std::to_string(vieja)).body;
  EXPECT_TRUE(contiene(lado_a_lado, "Motivo viejo"));
  EXPECT_TRUE(contiene(lado_a_lado, "Motivo nuevo"));
  EXPECT_FALSE(contiene(lado_a_lado, "Motivo de Bruno"));
  // This class marks rows whose values differ, as the two reasons do here.
  EXPECT_TRUE(contiene(lado_a_lado, "fila-distinta"));

  // The chosen consultation is already Ana's newest, so there is nothing to set beside it, and
  // Bruno's later one must not be offered in its place.
  const std::string sola = ana_.get("/comparar/" + std::to_string(nueva)).body;
  EXPECT_TRUE(contiene(sola, "Esta es la consulta más reciente"));
  EXPECT_TRUE(contiene(sola, "Motivo nuevo"));
  EXPECT_FALSE(contiene(sola, "Motivo de Bruno"));
}

TEST_P(MedicoRoutesTest, EditingAConsultationsNameMovesOnlyThatConsultation) {
  const std::int64_t a = consulta("Luis Mora", kAna, "Uno", "2026-01-01 09:00:00");
  const std::int64_t b = consulta("Luis Mora", kAna, "Dos", "2026-01-02 09:00:00");
  // The name is trimmed and the reason is not: " Luis A. Mora " loses its spaces, while "Dos bis "
  // keeps the one at its end.
  const HttpResponse r = ana_.post_form("/consulta/" + std::to_string(b) + "/editar",
                                        {{"nombre", " Luis A. Mora "}, {"motivo", "Dos bis "}});
  EXPECT_EQ(r.location(), "/consulta/" + std::to_string(b));
  EXPECT_TRUE(contiene(ana_.follow(r).body, "Consulta actualizada exitosamente"));
  const auto fila = *patients().get_consulta_by_id(target(), b);
  EXPECT_EQ(fila["nombre"].as_text(), "Luis A. Mora");
  EXPECT_EQ(fila["motivo"].as_text(), "Dos bis ");
  // The other consultation stays under the old name. Editing the patient renames the patient as a
  // whole, but editing a consultation touches that row alone.
  const auto quedan = patients().get_consultas_paciente(target(), "Luis Mora", std::string(kAna));
  ASSERT_EQ(quedan.size(), 1u);
  EXPECT_EQ(quedan[0]["id"].as_int(), a);
}

TEST_P(MedicoRoutesTest, NewConsultationFormPreselectsThePatientAndOffersTheDoctorsOwn) {
  (void)consulta("Sara Luna", kAna, "x");
  (void)consulta("Ajeno Total", kBruno, "y");
  const std::string form = ana_.get("/consulta/nueva?paciente=Sara%20Luna").body;
  EXPECT_TRUE(contiene(form, "<option value=\"Sara Luna\">"));
  EXPECT_FALSE(contiene(form, "Ajeno Total"));
  // The name from the address is filled in as the form's value, not just offered among the
  // options.
  EXPECT_TRUE(contiene(form, "name=\"nombre\" value=\"Sara Luna\""));
  // The loop goes over the shared description of the form's sections, so a field added there is
  // checked here without changing the test.
  for (const auto& s : medico::secciones_consulta()) {
    for (const auto& c : s.campos) {
      EXPECT_TRUE(contiene(form, "name=\"" + std::string(c.nombre) + "\"")) << c.nombre;
    }
  }
}

TEST_P(MedicoRoutesTest, LongConsultationFormsAreStoredWhole) {
  // Clinical forms run past the HTTP library's own limit for form bodies.
  std::string evolucion;
  while (evolucion.size() < 40000) evolucion += "Evolución favorable, línea ñ & <ok>.\r\n";
  // The body is larger than the text itself, because URL encoding turns each byte of an accented
  // letter, a line break or a sign such as & into three characters.
  HttpResponse r =
      ana_.post_form("/consulta/nueva", {{"nombre", "Larga Historia"},
                                         {"evolucion", evolucion},
                                         {"plan_tratamiento", std::string(9000, 'x')}});
  ASSERT_EQ(r.status, 302);
  const auto consultas =
      patients().get_consultas_completas_paciente(target(), "Larga Historia", std::string(kAna));
  ASSERT_EQ(consultas.size(), 1u);
  // The whole text is compared, so a cut, a changed line break or a damaged accent would all show.
  EXPECT_EQ(consultas[0]["evolucion"].as_text(), evolucion);
  // The addition is at the very end, the part that would be lost first if the edit route cut its
  // input short.
  r = ana_.post_form("/consulta/" + std::to_string(consultas[0]["id"].as_int()) + "/editar",
                     {{"nombre", "Larga Historia"}, {"evolucion", evolucion + "fin"}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ((*patients().get_consulta_by_id(target(), consultas[0]["id"].as_int()))["evolucion"]
                .as_text(),
            evolucion + "fin");
}

TEST_P(MedicoRoutesTest, AddressesCarryTheProxyPrefix) {
  (void)consulta("Ema Prieto", kAna, "x");
  // A proxy sends this header when it serves the application under a path of its own, and each
  // address in the page must then begin with that path.
  const testing::Headers prefijo = {{"X-Forwarded-Prefix", "/orvalis"}};
  const std::string panel = ana_.get("/dashboard", prefijo).body;
  EXPECT_TRUE(contiene(panel, "href=\"/orvalis/paciente/Ema%20Prieto\""));
  EXPECT_TRUE(contiene(panel, "data-url-buscar=\"/orvalis/api/pacientes/buscar\""));
  // __nombre__ is a placeholder that takes the position of the patient's name in the address, and
  // it must come through the prefixing unchanged.
  EXPECT_TRUE(contiene(panel, "data-url-paciente=\"/orvalis/paciente/__nombre__\""));
  // The address contains 16 hexadecimal digits that the test does not know in advance, so a
  // pattern is used in place of a fixed text.
  EXPECT_TRUE(std::regex_search(
      panel, std::regex("src=\"/orvalis/static/v/[0-9a-f]{16}/js/medico_pacientes\\.js\"")));
  const HttpResponse r = ana_.post_form("/pacientes/nuevo", {{"nombre", "Nuevo Nombre"}}, prefijo);
  // Redirects carry the prefix too, otherwise the browser would leave the proxy's path after
  // saving.
  EXPECT_EQ(r.location(), "/orvalis/pacientes");
}

// A limit of 0 means no limit. This is a plain TEST with a server of its own because the setting
// is passed when the server is built, so it runs once and not once for each backend.
TEST(MedicoListaCompletaTest, WithNoRowLimitTheListsDrawEveryPatient) {
  TestServer server({}, {{"LISTA_FILAS_EN_PAGINA", "0"}});
  HttpClient ana = server.client();
  testing::sign_in_as(ana, server.app(), kAna, "medico", "1");
  server.app().clinical_db().get_connection(
      DbTarget::for_request(std::nullopt, "1"), [&](CompatConnection& conn) {
        for (int i = 0; i < 60; ++i) {
          // The numbers run from 10 to 69, two digits throughout, so Paciente 69 is the last name
          // in alphabetical order and its presence shows that the end of the list was drawn.
          conn.execute(
              "INSERT INTO historia_clinica (nombre, usuario, fecha_registro, es_solo_paciente) "
              "VALUES (?, ?, '2026-01-01 10:00:00', 1)",
              {"Paciente " + std::to_string(10 + i), kAna});
        }
      });
  for (const char* ruta : {"/dashboard", "/pacientes"}) {
    SCOPED_TRACE(ruta);
    const std::string pagina = ana.get(ruta).body;
    EXPECT_TRUE(contiene(pagina, "data-mostradas=\"60\" data-total=\"60\""));
    EXPECT_TRUE(contiene(pagina, ">Paciente 69<"));
  }
}

// Gives each TEST_P of this suite one run for each clinic backend; the plain TEST above is not
// affected.
INSTANTIATE_TEST_SUITE_P(Backends, MedicoRoutesTest, testing::kClinicBackends,
                         testing::backend_name);

}  // namespace
}  // namespace orvalis
