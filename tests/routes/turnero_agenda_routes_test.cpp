// The appointment desk on a real server, on the clinic's SQLite file and on
// its own PostgreSQL database: scopes, the booking and editing checks with
// their messages, state changes and deletion, slots, the desk's patient
// look-ups, bad input, and no double booking under concurrent requests.
#include "routes/turnero_agenda_routes.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clinical/agenda.h"
#include "shell/local_clock.h"
#include "support/clinic_backend.h"
#include "support/fake_central.h"
#include "support/signed_in.h"
#include "support/test_server.h"
#include "web/http_util.h"

namespace orvalis {
namespace {

using nlohmann::json;
using testing::Fields;
using testing::HttpClient;
using testing::HttpResponse;
using testing::TestServer;

constexpr const char* kAna = "ana@clinica.test";
constexpr const char* kBruno = "bruno@clinica.test";
// Booking, editing and the concurrent test all expect this same text when the slot is taken.
constexpr const char* kOcupado = "Ya existe un turno en ese horario";

// Tomorrow by the local clock, so the check against past days passes whenever the tests run. It is
// worked out at each call; a test that needs one fixed day keeps the result in a variable.
std::string manana() { return sumar_dias(local_date(), 1); }

// Tests reach the appointments in two ways: turno() writes a row directly to prepare a situation,
// while reservar() and editar() send the forms and so pass through the route's checks. Rows are
// read back from the database rather than from the page.
class TurneroRoutesTest : public testing::ClinicBackendTest {
 protected:
  // A client signed in to clinic "1" (and to db_url on PostgreSQL).
  HttpClient usuario(const std::string& username, const std::string& role,
                     const std::optional<std::string>& medico_asignado = std::nullopt) {
    auto keys = backend_keys();
    // Without this key a secretary is not tied to a doctor and works with those of the whole
    // clinic.
    if (medico_asignado) keys["medico_asignado"] = *medico_asignado;
    HttpClient c = server_.client();
    testing::sign_in_as(c, server_.app(), username, role, "1", keys);
    return c;
  }

  const AppointmentRecords& db() { return server_.app().appointments(); }

  // Skips the checks of the forms, so a test can place an appointment on a past day, for another
  // doctor or in any state. It answers 0 when no row was created.
  std::int64_t turno(const std::string& medico, const std::string& fecha, const std::string& hora,
                     const std::string& estado = "pendiente", const std::string& nombre = "Paz") {
    return db()
        .crear_turno(target(), {{"paciente_nombre", nombre},
                                {"fecha", fecha},
                                {"hora", hora},
                                {"medico", medico},
                                {"estado", estado}})
        .value_or(0);
  }
  std::vector<DbRecord> turnos() { return db().get_turnos(target()); }
  // value() throws if there is no such row, so ask only for an id that must exist.
  DbRecord el_turno(std::int64_t id) { return db().get_turno_by_id(target(), id).value(); }

  // The flash message a form post left for the next page.
  struct Flash {
    std::string mensaje;
    std::string categoria;
  };
  // Reads the message from the session cookie without using it up. Accepted and refused forms
  // alike must redirect to the desk; only the message tells them apart.
  Flash flash(HttpClient& c, const HttpResponse& r) {
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), "/turnero");
    const auto avisos =
        server_.app().sessions().decode(c.cookie("session").value_or("")).peek_flashes();
    // With no message the result is an empty Flash, which fails the caller's comparison; back() on
    // an empty list would be undefined.
    if (avisos.empty()) return {};
    return {avisos.back().message, avisos.back().category};
  }
  Flash reservar(HttpClient& c, Fields campos) {
    const HttpResponse r = c.post_form("/turnero/nuevo", campos);
    // The message has to be read before the desk page is loaded, since that load removes it.
    Flash f = flash(c, r);
    c.get("/turnero");  // takes the message out of the session
    return f;
  }
  Flash editar(HttpClient& c, std::int64_t id, Fields campos) {
    const HttpResponse r = c.post_form("/turnero/" + std::to_string(id) + "/editar", campos);
    Flash f = flash(c, r);
    // Clears the message as in reservar(), so the next form starts without an old one.
    c.get("/turnero");
    return f;
  }

  TestServer server_;
};

TEST_P(TurneroRoutesTest, GuardLetsTheThreeRolesInAndNoOneElse) {
  HttpClient anonimo = server_.client();
  // A signed-in user with another role gets 403, while a visitor without a session is sent to sign
  // in.
  HttpClient otro = usuario("x@clinica.test", "contador");
  for (const std::string ruta :
       {"/turnero", "/api/turnero/disponibilidad", "/api/turnos/slots_disponibles?fecha=2030-01-01",
        "/api/turnero/pacientes/buscar?q=ab", "/api/turnero/paciente/Ana",
        "/api/turnero/dia?fecha=2030-01-01", "/api/turnero/proximo_libre"}) {
    SCOPED_TRACE(ruta);
    const HttpResponse anon = anonimo.get(ruta);
    EXPECT_EQ(anon.status, 302);
    // rfind with position 0 looks at the start alone, so this is a prefix check; what follows
    // "next=" is left open.
    EXPECT_EQ(anon.location().rfind("/iniciosesion?next=", 0), 0u);
    EXPECT_EQ(otro.get(ruta).status, 403);
  }
  EXPECT_EQ(otro.post_form("/turnero/nuevo", {}).status, 403);
  // The first element names the pair type, and the other braces take it from there.
  for (auto [nombre, role] : {std::pair{"sec@clinica.test", "secretaria"},
                              {"root@clinica.test", "admin"},
                              {kAna, "medico"}}) {
    HttpClient c = usuario(nombre, role);
    const HttpResponse page = c.get("/turnero");
    EXPECT_EQ(page.status, 200) << role;
    EXPECT_NE(page.body.find("id=\"datos-turnero\""), std::string::npos);
  }
}

// The day's appointments travel in the page inside a <script> element: a
// name that would end it stays text, and bytes that are not UTF-8 (a
// SQLite file accepts them; PostgreSQL refuses them when written) are
// replaced instead of failing the page.
TEST_P(TurneroRoutesTest, TheDayInThePageSurvivesNamesThatAreMarkupOrNotUtf8) {
  const std::string hoy = local_date();
  turno(kAna, hoy, "09:00", "pendiente", "</script><script>alert(1)</script>");
  // Neither byte is valid here: \xF1 needs continuation bytes after it, and \xFF cannot occur in
  // UTF-8.
  if (GetParam() == "sqlite") turno(kAna, hoy, "09:30", "pendiente", "Mu\xF1oz \xFF");
  HttpClient sec = usuario("sec@clinica.test", "secretaria");
  const HttpResponse page = sec.get("/turnero?fecha_desde=" + hoy);
  ASSERT_EQ(page.status, 200);
  const auto inicio = page.body.find("id=\"datos-turnero\">");
  ASSERT_NE(inicio, std::string::npos);
  // Goes to the ">" that closes the opening tag and takes the text up to the next "</script>". A
  // name left unescaped would end the block there, and the JSON would not parse.
  const auto desde = page.body.find('>', inicio) + 1;
  const std::string datos = page.body.substr(desde, page.body.find("</script>", desde) - desde);
  // No "<" at all may appear in the raw block, so the name must travel escaped; parsing then has
  // to give back the exact text.
  EXPECT_EQ(datos.find('<'), std::string::npos);
  const std::string texto = json::parse(datos).dump();
  EXPECT_NE(texto.find("</script><script>alert(1)</script>"), std::string::npos) << texto;
  if (GetParam() == "sqlite") {
    // EF BF BD is U+FFFD, the replacement character. Each bad byte becomes one of them and the
    // letters around it stay.
    EXPECT_NE(texto.find("Mu\xEF\xBF\xBDoz \xEF\xBF\xBD"), std::string::npos) << texto;
  }
}

TEST_P(TurneroRoutesTest, DoctorComesFromTheScopeWhateverTheFormSends) {
  // This secretary is assigned to Ana, so the form's "medico" naming Bruno below must be ignored,
  // and the appointment goes to Ana.
  HttpClient sec = usuario("sec@clinica.test", "secretaria", kAna);
  HttpClient bruno = usuario(kBruno, "medico");
  HttpClient admin = usuario("root@clinica.test", "admin");
  const std::string dia = manana();
  Flash f = reservar(
      sec,
      {{"paciente_nombre", " Lía Gómez "}, {"fecha", dia}, {"hora", "10:00"}, {"medico", kBruno}});
  EXPECT_EQ(f.mensaje, "✓ Turno creado exitosamente para Lía Gómez");
  EXPECT_EQ(f.categoria, "success");
  // Ana already has 10:00 on this day. Bruno's form names her, so its success shows that the
  // booking went to Bruno himself.
  f = reservar(bruno,
               {{"paciente_nombre", "Eva"}, {"fecha", dia}, {"hora", "10:00"}, {"medico", kAna}});
  EXPECT_EQ(f.categoria, "success");
  // An administrator has no doctor of their own, so one has to be named in the form.
  f = reservar(admin, {{"paciente_nombre", "Eva"}, {"fecha", dia}, {"hora", "11:00"}});
  EXPECT_EQ(f.mensaje, "Elegí a qué médico corresponde el turno.");
  EXPECT_EQ(f.categoria, "warning");
  // An empty doctor list accepts any doctor the administrator names.
  f = reservar(admin, {{"paciente_nombre", "Eva"},
                       {"fecha", dia},
                       {"hora", "11:00"},
                       {"medico", " carla@clinica.test "}});
  EXPECT_EQ(f.categoria, "success");

  const auto todos = turnos();
  // Three rows from four forms: the administrator's booking without a doctor stored nothing.
  ASSERT_EQ(todos.size(), 3u);
  EXPECT_EQ(todos[0]["medico"].as_text(), kAna);
  EXPECT_EQ(todos[0]["paciente_nombre"].as_text(), "Lía Gómez");
  EXPECT_EQ(todos[0]["estado"].as_text(), "pendiente");
  // The form sent neither "estado" nor "tipo_consulta"; a booking gets "pendiente" and "verde" by
  // itself.
  EXPECT_EQ(todos[0]["tipo_consulta"].as_text(), "verde");
  EXPECT_EQ(todos[0]["created_by"].as_text(), "sec@clinica.test");
  EXPECT_EQ(todos[1]["medico"].as_text(), kBruno);
  EXPECT_EQ(todos[2]["medico"].as_text(), "carla@clinica.test");

  // A scoped desk sees and changes only its doctor's appointments.
  const json dia_sec = json::parse(sec.get("/api/turnero/dia?fecha=" + dia).body);
  ASSERT_EQ(dia_sec["columnas"].size(), 1u);
  EXPECT_EQ(dia_sec["columnas"][0]["medico"], kAna);
  EXPECT_EQ(dia_sec["columnas"][0]["turnos"].size(), 1u);
  const json dia_admin = json::parse(
      admin.get("/api/turnero/dia?fecha=" + dia + "&medico=" + url_encode(kBruno)).body);
  // Naming Bruno does not narrow the administrator's day: Ana, Bruno and Carla each keep a column,
  // and the choice affects the order.
  ASSERT_EQ(dia_admin["columnas"].size(), 3u);
  EXPECT_EQ(dia_admin["columnas"][0]["medico"], kBruno);  // the page's doctors first
}

TEST_P(TurneroRoutesTest, HoursAreNormalisedOrRefused) {
  HttpClient ana = usuario(kAna, "medico");
  const std::string dia = manana();
  // Three spellings of one hour, all stored as 09:30: a missing colon, a missing leading zero and
  // outer spaces are put right.
  for (const char* hora : {"930", "9:30", " 09:30 "}) {
    SCOPED_TRACE(hora);
    // All three spellings mean the same slot, so the table is emptied first; otherwise the second
    // booking would be refused as taken.
    server_.app().clinical_db().get_connection(
        target(), [](CompatConnection& c) { c.execute("DELETE FROM turnos"); });
    EXPECT_EQ(reservar(ana, {{"paciente_nombre", "Eva"}, {"fecha", dia}, {"hora", hora}}).categoria,
              "success");
    ASSERT_EQ(turnos().size(), 1u);
    // Compares HH:MM alone, so a stored hour that carries seconds matches as well.
    EXPECT_EQ(turnos()[0]["hora"].as_text().substr(0, 5), "09:30");
  }
  // Hours past 23:59, minutes past 59, a dot for the colon and added seconds are refused, not
  // corrected.
  for (const char* hora : {"24:00", "9.30", "", "12:60", "abc", "09:30:00"}) {
    SCOPED_TRACE(hora);
    const Flash f = reservar(ana, {{"paciente_nombre", "Eva"}, {"fecha", dia}, {"hora", hora}});
    EXPECT_EQ(f.mensaje, "La hora debe tener el formato HH:MM");
    EXPECT_EQ(f.categoria, "warning");
  }
  // The one row is the last accepted booking of the first loop; the refused hours wrote nothing.
  EXPECT_EQ(turnos().size(), 1u);
}

TEST_P(TurneroRoutesTest, DatesBeforeTodayAndNonDatesAreRefused) {
  HttpClient ana = usuario(kAna, "medico");
  const std::string hoy = local_date();
  Flash f = reservar(
      ana, {{"paciente_nombre", "Eva"}, {"fecha", sumar_dias(hoy, -1)}, {"hora", "10:00"}});
  EXPECT_EQ(f.mensaje, "No se puede agendar un turno en una fecha anterior a hoy");
  EXPECT_EQ(f.categoria, "warning");
  // Today is not past, whatever the hour.
  EXPECT_EQ(
      reservar(ana, {{"paciente_nombre", "Eva"}, {"fecha", hoy}, {"hora", "00:00"}}).categoria,
      "success");
  // The day must exist and be padded: "2026-02-30" has the right shape but is no date, and
  // "2030-1-5" is a real day in the wrong shape. Both get the same message.
  for (const char* fecha : {"2026-02-30", "ayer", "", "2030-1-5", "2030-13-01"}) {
    SCOPED_TRACE(fecha);
    f = reservar(ana, {{"paciente_nombre", "Eva"}, {"fecha", fecha}, {"hora", "10:00"}});
    EXPECT_EQ(f.mensaje, "La fecha debe ser una fecha válida con el formato AAAA-MM-DD");
    EXPECT_EQ(f.categoria, "warning");
  }
  // A field left out is answered like an empty or malformed one.
  f = reservar(ana, {{"paciente_nombre", "Eva"}, {"hora", "10:00"}});
  EXPECT_EQ(f.mensaje, "La fecha debe ser una fecha válida con el formato AAAA-MM-DD");
  // The one row is today's booking at 00:00.
  EXPECT_EQ(turnos().size(), 1u);
}

TEST_P(TurneroRoutesTest, ASlotIsTakenByAnyStateButCancelledOfTheSameDoctor) {
  HttpClient ana = usuario(kAna, "medico");
  const std::string dia = manana();
  const Fields diez = {{"paciente_nombre", "Eva"}, {"fecha", dia}, {"hora", "10:00"}};
  turno(kBruno, dia, "10:00");
  // Neither Bruno's 10:00 nor Ana's own cancelled one blocks the first booking below.
  const std::int64_t cancelado = turno(kAna, dia, "10:00", "cancelado");
  EXPECT_EQ(reservar(ana, diez).categoria, "success");
  // The booked row is found as Ana's only appointment besides the cancelled one, since reservar()
  // gives no id. It is put in each remaining state in turn, and each must hold the slot.
  for (const char* estado : {"pendiente", "confirmado", "atendido"}) {
    SCOPED_TRACE(estado);
    server_.app().clinical_db().get_connection(target(), [&](CompatConnection& c) {
      c.execute("UPDATE turnos SET estado = ? WHERE medico = ? AND id <> ?",
                {estado, kAna, cancelado});
    });
    const Flash f = reservar(ana, diez);
    EXPECT_EQ(f.mensaje, kOcupado);
    EXPECT_EQ(f.categoria, "warning");
  }
  // Bruno's, the cancelled one and the first booking; the three refused attempts added none.
  EXPECT_EQ(turnos().size(), 3u);
}

TEST_P(TurneroRoutesTest, EditingMovesWithinTheScopeAndNeverIntoThePastOrATakenSlot) {
  HttpClient ana = usuario(kAna, "medico");
  HttpClient bruno = usuario(kBruno, "medico");
  const std::string dia = manana();
  const std::int64_t id = turno(kAna, dia, "10:00");
  turno(kAna, dia, "11:00");
  // The form of an edit that differs in day and hour alone. The spaces around the reason check
  // that it is trimmed.
  auto campos = [&](const std::string& fecha, const std::string& hora) {
    return Fields{{"paciente_nombre", "Paz"},
                  {"fecha", fecha},
                  {"hora", hora},
                  {"estado", "confirmado"},
                  {"motivo", " Control "}};
  };
  // Unchanged day and hour: no collision with itself.
  Flash f = editar(ana, id, campos(dia, "10:00"));
  EXPECT_EQ(f.mensaje, "Turno actualizado exitosamente");
  EXPECT_EQ(f.categoria, "success");
  EXPECT_EQ(el_turno(id)["estado"].as_text(), "confirmado");
  EXPECT_EQ(el_turno(id)["motivo"].as_text(), "Control");

  // Ana's second appointment holds 11:00, so the first cannot move there.
  EXPECT_EQ(editar(ana, id, campos(dia, "11:00")).mensaje, kOcupado);
  f = editar(ana, id, campos(sumar_dias(local_date(), -1), "10:00"));
  EXPECT_EQ(f.mensaje, "No se puede mover un turno a una fecha anterior a hoy");
  EXPECT_EQ(f.categoria, "warning");
  EXPECT_EQ(editar(ana, id, campos(dia, "9.30")).mensaje, "La hora debe tener el formato HH:MM");
  // Another doctor's appointment, or none, is not found.
  for (std::int64_t otro : {id, std::int64_t{999999}}) {
    // The slot at 12:00 is free, so only the scope stops Bruno. Someone else's appointment and an
    // id that does not exist get the same answer, which does not tell him whether it exists.
    f = editar(bruno, otro, campos(dia, "12:00"));
    EXPECT_EQ(f.mensaje, "Turno no encontrado");
    EXPECT_EQ(f.categoria, "danger");
  }
  // After all the refused edits the appointment still has its hour and its doctor.
  EXPECT_EQ(el_turno(id)["hora"].as_text().substr(0, 5), "10:00");
  EXPECT_EQ(el_turno(id)["medico"].as_text(), kAna);

  EXPECT_EQ(editar(ana, id, campos(dia, "12:15")).categoria, "success");
  EXPECT_EQ(el_turno(id)["hora"].as_text().substr(0, 5), "12:15");
  // turno() stores no author, and editing does not fill one in.
  EXPECT_EQ(el_turno(id)["created_by"].as_text(), "");
}

TEST_P(TurneroRoutesTest, StateChangeAndDeletionAnswerJsonWithinTheScope) {
  HttpClient ana = usuario(kAna, "medico");
  HttpClient bruno = usuario(kBruno, "medico");
  const std::string dia = manana();
  const std::int64_t id = turno(kAna, dia, "10:00");
  const std::string base = "/turnero/" + std::to_string(id);

  // A state must match exactly: another case or a trailing character makes it invalid.
  for (const char* estado : {"finalizado", "Pendiente", "", "cancelado;"}) {
    SCOPED_TRACE(estado);
    const HttpResponse r = ana.post_form(base + "/estado", {{"estado", estado}});
    EXPECT_EQ(r.status, 400);
    // The extra parentheses keep the commas inside the braces from being read as further macro
    // arguments.
    EXPECT_EQ(json::parse(r.body), (json{{"success", false}, {"message", "Estado inválido"}}));
  }
  // Runs over the program's own list of states, so a new one is tested as well. The appointment is
  // left in the last state of the list, and the check after Bruno's attempt expects that to be
  // "cancelado".
  for (std::string_view e : kEstadosTurno) {
    const std::string estado(e);
    const HttpResponse r = ana.post_form(base + "/estado", {{"estado", estado}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body),
              (json{{"success", true}, {"message", "Estado cambiado a " + estado}}));
    EXPECT_EQ(el_turno(id)["estado"].as_text(), estado);
  }

  // A change outside the doctor's scope finds no row to update; here that is answered with 500 and
  // a general message.
  HttpResponse r = bruno.post_form(base + "/estado", {{"estado", "atendido"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body)["message"], "Error al cambiar estado");
  EXPECT_EQ(el_turno(id)["estado"].as_text(), "cancelado");
  r = bruno.post_form(base + "/eliminar", {});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body), (json{{"success", false}, {"message", "Error al eliminar"}}));
  // Bruno's deletion left the row in place.
  EXPECT_EQ(turnos().size(), 1u);

  r = ana.post_form(base + "/eliminar", {});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), (json{{"success", true}, {"message", "Turno eliminado"}}));
  EXPECT_TRUE(turnos().empty());
  // The row is gone, so a second deletion and a change of state fail just as they do for another
  // doctor.
  r = ana.post_form(base + "/eliminar", {});
  EXPECT_EQ(r.status, 500);
  r = ana.post_form(base + "/estado", {{"estado", "pendiente"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body)["message"], "Error al cambiar estado");
}

TEST_P(TurneroRoutesTest, SlotListHasFortyNineSlotsAndMarksExactBusyHours) {
  HttpClient sec = usuario("sec@clinica.test", "secretaria");
  const std::string dia = "2020-03-02";  // past days are listed like any other
  // 09:15 falls on a listed slot and counts. The cancelled 10:00 does not, and 10:05 lies between
  // slots, so it marks neither 10:00 nor 10:15. Bruno's 11:00 counts only when his appointments
  // are looked at.
  turno(kAna, dia, "09:15");
  turno(kAna, dia, "10:00", "cancelado");
  turno(kAna, dia, "10:05");
  turno(kBruno, dia, "11:00", "atendido");
  // Checks the shape of the whole list and answers the hours marked as not available.
  auto ocupadas = [&](const std::string& medico) {
    const HttpResponse r =
        sec.get("/api/turnos/slots_disponibles?fecha=" + dia + "&medico=" + url_encode(medico));
    EXPECT_EQ(r.status, 200);
    const json body = json::parse(r.body);
    EXPECT_EQ(body["success"], true);
    const json& slots = body["slots"];
    // From 08:00 to 20:00 there are 12 hours of 4 quarters, 48 steps, and with both ends included
    // that makes 49 slots.
    EXPECT_EQ(slots.size(), 49u);
    EXPECT_EQ(slots.front()["hora"], "08:00");
    EXPECT_EQ(slots.back()["hora"], "20:00");
    std::vector<std::string> out;
    for (const json& s : slots) {
      if (!s["disponible"].get<bool>()) out.push_back(s["hora"]);
    }
    return out;
  };
  EXPECT_EQ(ocupadas(kAna), std::vector<std::string>{"09:15"});
  // With an empty doctor this secretary, who is tied to none, sees the hours taken by any doctor.
  EXPECT_EQ(ocupadas(""), (std::vector<std::string>{"09:15", "11:00"}));
  const HttpResponse r = sec.get("/api/turnos/slots_disponibles");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body), (json{{"success", false}, {"message", "Fecha no proporcionada"}}));
}

TEST_P(TurneroRoutesTest, AvailabilityCheckTakesItsParametersAsGiven) {
  HttpClient sec = usuario("sec@clinica.test", "secretaria");
  const std::string dia = manana();
  turno(kAna, dia, "09:15");
  auto consulta = [&](const std::string& query) {
    const HttpResponse r = sec.get("/api/turnero/disponibilidad" + query);
    // Missing parameters and a taken hour are still 200; the answer itself says whether the hour
    // is free.
    EXPECT_EQ(r.status, 200);
    return json::parse(r.body);
  };
  EXPECT_EQ(consulta("?fecha=" + dia),
            (json{{"disponible", false}, {"mensaje", "Faltan parámetros"}}));
  // With no doctor given, Ana's appointment makes the hour taken for everyone; the next query
  // names Bruno, whose 09:15 is free.
  EXPECT_EQ(consulta("?fecha=" + dia + "&hora=09:15"),
            (json{{"disponible", false}, {"mensaje", "Horario ocupado"}}));
  EXPECT_EQ(consulta("?fecha=" + dia + "&hora=09:15&medico=" + url_encode(kBruno)),
            (json{{"disponible", true}, {"mensaje", "Horario disponible"}}));
}

TEST_P(TurneroRoutesTest, PatientLookUpsFollowTheScope) {
  // Inside this loop usuario is the doctor who owns the patient and hides the fixture's helper of
  // the same name.
  for (auto [nombre, usuario] : {std::pair{"Ana Ríos", kAna}, {"Ana Sosa", kBruno}}) {
    DbRecord datos{{"nombre", nombre}, {"usuario", usuario}, {"contacto", "555"}};
    ASSERT_TRUE(server_.app().patients().crear_paciente(target(), datos));
  }
  HttpClient sec_ana = usuario("sec@clinica.test", "secretaria", kAna);
  HttpClient sec = usuario("sec2@clinica.test", "secretaria");
  HttpClient admin = usuario("root@clinica.test", "admin");
  auto nombres = [](HttpClient& c, const std::string& query) {
    std::vector<std::string> out;
    for (const json& p : json::parse(c.get("/api/turnero/pacientes/buscar" + query).body)) {
      out.push_back(p["nombre"]);
    }
    return out;
  };
  // A search needs at least two characters. The next line sends "Á", which is two bytes, so
  // counting bytes would let it through.
  EXPECT_TRUE(nombres(admin, "?q=A").empty());
  EXPECT_TRUE(nombres(admin, "?q=%C3%81").empty());  // one character, two bytes
  // The assigned doctor wins over the query: the desk asks for Bruno's patients and gets Ana's.
  EXPECT_EQ(nombres(sec_ana, "?q=An&medico=" + url_encode(kBruno)),
            std::vector<std::string>{"Ana Ríos"});
  // For a secretary without a doctor the parameter is ignored and both patients come back, while
  // for the administrator below it does narrow the search.
  EXPECT_EQ(nombres(sec, "?q=An&medico=" + url_encode(kAna)),
            (std::vector<std::string>{"Ana Ríos", "Ana Sosa"}));
  EXPECT_EQ(nombres(admin, "?q=An&medico=" + url_encode(kBruno)),
            std::vector<std::string>{"Ana Sosa"});
  EXPECT_EQ(nombres(admin, "?q=An"), (std::vector<std::string>{"Ana Ríos", "Ana Sosa"}));

  const json hallado = json::parse(sec_ana.get("/api/turnero/paciente/Ana%20R%C3%ADos").body);
  // Neither number nor e-mail was given for this patient: the first comes back as null and the
  // second as an empty text.
  EXPECT_EQ(hallado, (json{{"found", true},
                           {"nombre", "Ana Ríos"},
                           {"nro_id", nullptr},
                           {"contacto", "555"},
                           {"email", ""}}));
  // Bruno's patient is outside this desk's scope and is answered as if there were none; the
  // unassigned secretary does find her.
  EXPECT_EQ(json::parse(sec_ana.get("/api/turnero/paciente/Ana%20Sosa").body),
            (json{{"found", false}}));
  EXPECT_EQ(json::parse(sec.get("/api/turnero/paciente/Ana%20Sosa").body)["found"], true);
}

TEST_P(TurneroRoutesTest, BadInputGetsAClearAnswerAndWritesNothingHalfway) {
  HttpClient ana = usuario(kAna, "medico");
  const std::int64_t id = turno(kAna, manana(), "10:00");
  // The id must be a whole number without sign that fits in 64 bits; the second one, with twenty
  // digits, is too large. Anything else is a 404 before the form is looked at.
  for (const std::string ruta : {"/turnero/abc/estado", "/turnero/99999999999999999999/estado",
                                 "/turnero/-1/eliminar", "/turnero/1.5/editar"}) {
    SCOPED_TRACE(ruta);
    EXPECT_EQ(ana.post_form(ruta, {{"estado", "pendiente"}}).status, 404);
  }
  EXPECT_EQ(ana.post_form("/turnero/" + std::to_string(id) + "/estado", {}).status, 400);
  // Nothing at all: the first check that fails answers.
  EXPECT_EQ(reservar(ana, {}).mensaje, "La hora debe tener el formato HH:MM");
  // The hour is checked ahead of the date, in an edit as in a booking.
  EXPECT_EQ(editar(ana, id, {}).mensaje, "La hora debe tener el formato HH:MM");
  EXPECT_EQ(json::parse(ana.get("/api/turnero/dia?fecha=ayer").body)["message"], "Fecha inválida");

  // A very long name is no reason for an error page, nor for a message
  // that no longer fits in the session cookie.
  const std::string largo(100 * 1024, 'x');
  const Flash f =
      reservar(ana, {{"paciente_nombre", largo}, {"fecha", manana()}, {"hora", "11:00"}});
  // The name has 102400 characters, so the message cannot repeat it whole.
  EXPECT_LT(f.mensaje.size(), 400u);
  EXPECT_LT(ana.cookie("session").value_or("").size(), 4096u);
  // The long name may be refused or stored, but a shortened one in the table would fail here.
  for (const DbRecord& t : turnos()) {
    const std::string nombre = t["paciente_nombre"].as_text();
    EXPECT_TRUE(nombre == "Paz" || nombre == largo);
  }
}

TEST_P(TurneroRoutesTest, SixteenDesksBookingOrMovingIntoOneSlotLeaveOneAppointment) {
  // Each desk has its own client and session, and all are assigned to Ana, so they compete for the
  // same doctor's slot.
  constexpr int kClientes = 16;
  const std::string dia = manana();
  std::vector<HttpClient> desks;
  for (int i = 0; i < kClientes; ++i) {
    desks.push_back(usuario("sec" + std::to_string(i) + "@clinica.test", "secretaria", kAna));
  }
  // Every desk tries the same moment: the messages they get back.
  auto a_la_vez = [&](auto&& enviar) {
    // Sized beforehand so that each thread writes its own element and no lock is needed.
    std::vector<std::string> mensajes(kClientes);
    // Holds each thread until all sixteen have arrived, so the requests start together. The count
    // must equal the number of threads, or they would wait for ever.
    std::latch salida(kClientes);
    std::vector<std::thread> hilos;
    for (int i = 0; i < kClientes; ++i) {
      // The index is copied because the loop goes on changing it; the rest can be taken by
      // reference since the threads are joined before the lambda returns.
      hilos.emplace_back([&, i] {
        salida.arrive_and_wait();
        const HttpResponse r = enviar(i);
        const auto avisos =
            server_.app().sessions().decode(desks[i].cookie("session").value_or("")).peek_flashes();
        // "?" stands for any other status or a missing message and fails the comparison below, so
        // a loser has to get the proper refusal and not an error.
        mensajes[i] = r.status == 302 && !avisos.empty() ? avisos.back().message : "?";
        // Takes the message out of the session, so the second round does not read the first one's.
        desks[i].get("/turnero");
      });
    }
    for (auto& h : hilos) h.join();
    int exitos = 0;
    for (const std::string& m : mensajes) {
      // The message of a booking ends with the patient's name, so only its start is compared.
      if (m.rfind("✓ Turno creado", 0) == 0 || m == "Turno actualizado exitosamente") {
        ++exitos;
      } else {
        EXPECT_EQ(m, kOcupado);
      }
    }
    return exitos;
  };
  auto en_la_franja = [&](const std::string& hora) {
    int n = 0;
    // The comparison adds 1 or 0 for each appointment.
    for (const DbRecord& t : turnos()) n += t["hora"].as_text().substr(0, 5) == hora;
    return n;
  };

  // First round: sixteen new bookings for 10:00, of which one succeeds.
  EXPECT_EQ(
      a_la_vez([&](int i) {
        return desks[i].post_form(
            "/turnero/nuevo",
            {{"paciente_nombre", "P" + std::to_string(i)}, {"fecha", dia}, {"hora", "10:00"}});
      }),
      1);
  EXPECT_EQ(turnos().size(), 1u);

  std::vector<std::int64_t> ids;
  for (int i = 0; i < kClientes; ++i) {
    // Gives each desk an appointment of its own: i from 0 to 9 gets 10:30 to 19:30, and 10 to 15
    // gets 10:45 to 15:45. No two share an hour, and none uses 10:00 or 09:00.
    ids.push_back(turno(kAna, dia, "1" + std::to_string(i % 10) + ":" + (i < 10 ? "30" : "45")));
  }
  // Second round: sixteen different appointments are moved to the free 09:00, so an edit has to be
  // as exclusive as a booking.
  EXPECT_EQ(a_la_vez([&](int i) {
              return desks[i].post_form(
                  "/turnero/" + std::to_string(ids[i]) + "/editar",
                  {{"paciente_nombre", "Paz"}, {"fecha", dia}, {"hora", "09:00"}});
            }),
            1);
  EXPECT_EQ(en_la_franja("09:00"), 1);
  // The booking of the first round plus the sixteen of the second: moving neither adds nor loses
  // an appointment.
  EXPECT_EQ(turnos().size(), 1u + kClientes);
}

// Runs the whole fixture once for each clinic backend.
INSTANTIATE_TEST_SUITE_P(Backends, TurneroRoutesTest, testing::kClinicBackends,
                         testing::backend_name);

// The doctor list of a desk signed in through the central account server:
// the server's active doctors, recorded in the tenant registry, and the
// registry when the server refuses or does not answer in time.
class TurneroMedicosTest : public ::testing::Test {
 protected:
  struct Flash {
    std::string mensaje;
    std::string categoria;
  };

  // The server needs the address of the fake central server when it is built, and the client needs
  // the server, so the members below must keep their order.
  TurneroMedicosTest()
      : server_({}, {{"CENTRAL_SERVER_URL", central_.base_url()}}), admin_(server_.client()) {
    testing::sign_in_as(admin_, server_.app(), "root@clinica.test", "admin", "1",
                        {{"central_token", "token-de-prueba"}});
  }

  // The doctor list the desk page hands to its script.
  json medicos() {
    const HttpResponse page = admin_.get("/turnero");
    EXPECT_EQ(page.status, 200);
    const std::string marca = "id=\"datos-turnero\">";
    const auto inicio = page.body.find(marca);
    // A page without the block gives null, which no expected list equals.
    if (inicio == std::string::npos) return nullptr;
    const auto fin = page.body.find("</script>", inicio);
    return json::parse(
        page.body.substr(inicio + marca.size(), fin - inicio - marca.size()))["medicos"];
  }
  Flash reservar(const std::string& medico) {
    Fields campos = {{"paciente_nombre", "Eva"}, {"fecha", manana()}, {"hora", "10:00"}};
    // An empty doctor leaves the field out of the form instead of sending it empty.
    if (!medico.empty()) campos.emplace_back("medico", medico);
    const HttpResponse r = admin_.post_form("/turnero/nuevo", campos);
    const auto avisos =
        server_.app().sessions().decode(admin_.cookie("session").value_or("")).peek_flashes();
    // Loaded after the message was read, since the page uses it up.
    admin_.get("/turnero");
    if (r.status != 302 || avisos.empty()) return {};
    return {avisos.back().message, avisos.back().category};
  }
  testing::FakeCentral central_;
  TestServer server_;
  HttpClient admin_;
};

TEST_F(TurneroMedicosTest, CentralDoctorsAreListedAndRecordedInTheRegistry) {
  // Two of these four are listed. Ana has no "activo" and still counts as active, and Bruno's name
  // comes from "notas" as he has no "display_name". The inactive doctor and the secretary are left
  // out.
  central_.reply_json(
      "GET", "/api/clinicas/1/usuarios", 200,
      {{"success", true},
       {"usuarios",
        {{{"email", kAna}, {"role", "medico"}, {"display_name", "Dra. Ana"}, {"consultorio", "2"}},
         {{"email", kBruno}, {"role", "medico"}, {"notas", "Dr. Bruno"}, {"activo", true}},
         {{"email", "baja@clinica.test"}, {"role", "medico"}, {"activo", false}},
         {{"email", "sec@clinica.test"}, {"role", "secretaria"}}}}});
  // Pairs that begin with a text make a JSON object, so the list maps each doctor's address to the
  // name shown.
  EXPECT_EQ(medicos(), (json{{kAna, "Dra. Ana"}, {kBruno, "Dr. Bruno"}}));
  // Loading the page in medicos() is what wrote this entry, so the look-up has to come after it.
  const auto staff = server_.app().tenant_registry().obtener_staff("1", kAna);
  ASSERT_TRUE(staff.has_value());
  EXPECT_EQ(staff->display_name, "Dra. Ana");
  EXPECT_EQ(staff->consultorio, "2");
  EXPECT_EQ(staff->role, "medico");

  EXPECT_EQ(reservar("").mensaje, "Elegí a qué médico corresponde el turno.");
  // Once the clinic has a doctor list, a doctor outside it is refused, and an inactive one is
  // outside it.
  const Flash f = reservar("baja@clinica.test");
  EXPECT_EQ(f.mensaje, "El médico seleccionado no pertenece a esta clínica.");
  EXPECT_EQ(f.categoria, "warning");
  EXPECT_EQ(reservar(kBruno).categoria, "success");
}

TEST_F(TurneroMedicosTest, RegistryAnswersWhenTheCentralServerRefusesOrIsLate) {
  // Ana is recorded for clinic "2", so she must neither show up in the list of clinic "1" nor be
  // accepted in a booking there.
  server_.app().tenant_registry().guardar_staff("1", kBruno, "Dr. Bruno", std::nullopt, "medico");
  server_.app().tenant_registry().guardar_staff("2", kAna, "Dra. Ana", std::nullopt, "medico");
  central_.reply_json("GET", "/api/clinicas/1/usuarios", 500,
                      {{"success", false}, {"message", "caído"}});
  EXPECT_EQ(medicos(), (json{{kBruno, "Dr. Bruno"}}));
  EXPECT_EQ(reservar(kAna).mensaje, "El médico seleccionado no pertenece a esta clínica.");

  // An answer that comes after the client's time-out counts as none.
  central_.hold("GET", "/api/clinicas/1/usuarios");
  // The held request gets no answer, so the page has to give up waiting and use the registry.
  // Releasing it before this line would no longer test the time-out.
  EXPECT_EQ(medicos(), (json{{kBruno, "Dr. Bruno"}}));
  central_.release();
}

}  // namespace
}  // namespace orvalis
