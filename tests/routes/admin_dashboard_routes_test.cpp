// The administration dashboard and the update check route.
#include "routes/admin_dashboard_routes.h"

#include "routes/admin_fixture.h"
#include "shell/local_clock.h"

namespace orvalis {
namespace {

using nlohmann::json;
using testing::AdminRoutesTest;
using testing::HttpClient;
using testing::TestServer;

// The dashboard joins the user listing of the central server with patients, downloads, devices and
// appointments from the app's own stores. The tests write that data directly through the app's
// services, fetch /admin/ over HTTP and search the HTML for counters, rows and escaped text. Data
// is written for clinic "1", the one the fixture signs the administrator in with, or the page
// would not show it. The update check is a separate route, tested with a newer version, a failing
// server and a silent one.
class AdminDashboardTest : public AdminRoutesTest {
 protected:
  // Must name the same clinic as the session made by the fixture, so that the page reads the rows
  // the tests write.
  DbTarget clinica() const { return DbTarget::for_request(std::nullopt, "1"); }
  std::int64_t paciente(const std::string& nombre, const std::string& usuario) {
    DbRecord datos{{"nombre", nombre}, {"usuario", usuario}, {"contacto", "11-5555"}};
    // A failed insert becomes id 0 instead of stopping the test, so it shows up later as a wrong
    // count or a refused download record.
    return app().patients().crear_paciente(clinica(), datos).value_or(0);
  }
};

TEST_F(AdminDashboardTest, EveryRouteIsForAdministratorsOnly) {
  const struct {
    const char* method;
    const char* path;
  } routes[] = {
      {"GET", "/admin/"},
      {"GET", "/admin/updates/check"},
      {"POST", "/admin/usuarios/crear"},
      {"POST", "/admin/usuarios/a@b.c/cambiar_password"},
      {"POST", "/admin/usuarios/a@b.c/toggle_activo"},
      {"POST", "/admin/usuarios/a@b.c/eliminar"},
      {"POST", "/admin/usuarios/a@b.c/editar_basico"},
      {"POST", "/admin/clinicas/crear"},
      {"GET", "/admin/clinicas/x"},
      {"POST", "/admin/clinicas/x/editar"},
      {"POST", "/admin/clinicas/x/doctor/nuevo"},
      {"POST", "/admin/clinicas/x/doctor/a@b.c/editar"},
      {"POST", "/admin/clinicas/x/doctor/a@b.c/eliminar"},
  };
  HttpClient anonimo = server_.client();
  HttpClient medico = server_.client();
  // The doctor has a valid session and a central token, so the 403 below comes from the role and
  // not from a missing sign-in.
  testing::sign_in_as(medico, app(), "dr@x.test", "medico", "1", {{"central_token", "t"}});
  for (const auto& r : routes) {
    auto send = [&](HttpClient& c) {
      // The form carries a usable clinic name, so a creation that slipped past the guard would
      // succeed and be seen in the clinic count at the end.
      return std::string(r.method) == "GET" ? c.get(r.path)
                                            : c.post_form(r.path, {{"nombre", "X"}});
    };
    const auto a = send(anonimo);
    EXPECT_EQ(a.status, 302) << r.path;
    // rfind with position 0 tests for a prefix, which leaves room for anything that follows the
    // sign-in path.
    EXPECT_EQ(a.location().rfind("/iniciosesion", 0), 0u) << r.path << " " << a.location();
    EXPECT_EQ(send(medico).status, 403) << r.path;
  }
  // Together with the next check this shows that the guard runs before the handlers: nothing was
  // sent out and nothing was stored.
  EXPECT_TRUE(central_.received().empty());
  EXPECT_EQ(app().auth_service().listar_clinicas().size(), 1u);  // the store's own
}

TEST_F(AdminDashboardTest, ShowsTheClinicsUsersAndDoctors) {
  // Of the three users two are doctors, hence the totals 3 and 2 below. Just the secretary has an
  // "activo" field, so the others also check that a user without it counts as active.
  central_.reply_json("GET", "/api/clinicas/1/usuarios", 200,
                      {{"success", true},
                       {"usuarios",
                        {{{"username", "dra@x.test"},
                          {"role", "medico"},
                          {"notas", "Dra. O'Neil & <Hijos>"},
                          {"consultorio", "C\"1\""}},
                         {{"username", "rec@x.test"},
                          {"role", "secretaria"},
                          {"medico_asignado", "dra@x.test"},
                          {"activo", false}},
                         {{"username", "otro@x.test"}, {"role", "medico"}}}}});
  const auto page = admin_.get("/admin/");
  ASSERT_EQ(page.status, 200);
  const auto listado = central_.received();
  // One page load makes one request to the central server, and it carries the token from the
  // administrator's session.
  ASSERT_EQ(listado.size(), 1u);
  EXPECT_EQ(listado[0].authorization, "Bearer api-tok");
  EXPECT_TRUE(contains(page.body, "id=\"total-usuarios\">3<"));
  EXPECT_TRUE(contains(page.body, "id=\"total-medicos\">2<"));
  EXPECT_TRUE(contains(page.body, escaped("Dra. O'Neil & <Hijos>")));
  EXPECT_TRUE(contains(page.body, escaped("C\"1\"")));
  EXPECT_FALSE(contains(page.body, "<Hijos>"));
  // The assigned-doctor choices: display name, else user name.
  EXPECT_TRUE(contains(page.body, "<option value=\"otro@x.test\">otro@x.test</option>"));
  // The disabled receptionist is offered "Activar", the others "Desactivar".
  auto toggle = [&](const std::string& usuario) {
    // Cuts out the piece from this user's action URL to the end of that form, so a button of
    // another user can't satisfy the checks. An unknown user gives an empty string, and the checks
    // then fail.
    const auto inicio = page.body.find("/admin/usuarios/" + usuario + "/toggle_activo");
    if (inicio == std::string::npos) return std::string();
    return page.body.substr(inicio, page.body.find("</form>", inicio) - inicio);
  };
  // The value is the state to change to: "1" for the disabled user, "0" for an active one. The
  // search is case-sensitive, so "Activar" does not match inside "Desactivar".
  EXPECT_TRUE(contains(toggle("rec%40x.test"), "value=\"1\""));
  EXPECT_TRUE(contains(toggle("rec%40x.test"), "Activar"));
  EXPECT_TRUE(contains(toggle("dra%40x.test"), "value=\"0\""));
  EXPECT_TRUE(contains(toggle("dra%40x.test"), "Desactivar"));
  EXPECT_TRUE(contains(page.body, "data-confirmar=\"¿Eliminar al usuario dra@x.test?"));
  // The page only hands over the address of the check, which is how it can render without waiting
  // for a version answer.
  EXPECT_TRUE(contains(page.body, "data-url=\"/admin/updates/check\""));
  EXPECT_TRUE(flashes().empty());
}

TEST_F(AdminDashboardTest, RendersWithAWarningWhenTheCentralServerIsUnreachable) {
  // A second server is needed because the address of the central server is given at construction.
  // It has its own sessions, so a new client signs in there.
  TestServer sin_central(TestServer::Setup{}, {{"CENTRAL_SERVER_URL", "http://127.0.0.1:1"}});
  HttpClient c = sin_central.client();
  testing::sign_in_as(c, sin_central.app(), testing::kAdmin, "admin", "1",
                      {{"central_token", "t"}});
  const auto page = c.get("/admin/");
  ASSERT_EQ(page.status, 200);
  // The expected text stops after the colon, because what follows is the detail of the connection
  // error.
  EXPECT_TRUE(contains(page.body,
                       "No se pudo obtener la lista de usuarios del Servidor Central: "
                       "No se pudo conectar con el Servidor Central: "));
  EXPECT_TRUE(contains(page.body, "alert-warning"));
  EXPECT_TRUE(contains(page.body, "id=\"total-usuarios\">0<"));
  EXPECT_TRUE(contains(page.body, "No hay usuarios para mostrar."));
}

TEST_F(AdminDashboardTest, PatientsAreCountedWhollyAndListedByPages) {
  // 120 names, one of them under two doctors: 120 patients for the clinic.
  for (int i = 0; i < 120; ++i) {
    char nombre[32];
    // The zero-padded number makes alphabetical order equal to numeric order, so the name at each
    // page border is known.
    std::snprintf(nombre, sizeof nombre, "Paciente %03d", i);
    paciente(nombre, i % 2 == 0 ? "dra@x.test" : "dr@x.test");
  }
  // The same name under the second doctor makes 121 rows but still 120 patients, since the total
  // goes by distinct names.
  paciente("Paciente 000", "dr@x.test");
  const auto primera = admin_.get("/admin/");
  EXPECT_TRUE(contains(primera.body, "id=\"total-pacientes\">120<"));
  EXPECT_TRUE(contains(primera.body, "Mostrando 1–50 de 120."));
  EXPECT_TRUE(contains(primera.body, "<td>Paciente 049</td>"));
  EXPECT_FALSE(contains(primera.body, "<td>Paciente 050</td>"));
  // 120 patients at 50 to a page make two full pages and a third with 20.
  EXPECT_TRUE(contains(primera.body, "Página 1 de 3"));
  const auto tercera = admin_.get("/admin/?pagina=3");
  // Page 3 starts at 2 * 50 + 1 = 101 and stops at 120, short of a full page.
  EXPECT_TRUE(contains(tercera.body, "Mostrando 101–120 de 120."));
  EXPECT_TRUE(contains(tercera.body, "<td>Paciente 119</td>"));
  EXPECT_FALSE(contains(tercera.body, "<td>Paciente 099</td>"));
  // Past the end, zero, negative, not a number, and too large for 64 bits: each must still give a
  // normal page with the full total.
  for (const char* fuera : {"99", "0", "-1", "x", "99999999999999999999"}) {
    const auto r = admin_.get(std::string("/admin/?pagina=") + fuera);
    EXPECT_EQ(r.status, 200) << fuera;
    EXPECT_TRUE(contains(r.body, "de 120.")) << fuera;
  }
}

TEST_F(AdminDashboardTest, ShowsTheLatestDownloadsAndTheDevices) {
  const std::int64_t id = paciente("Ana <Gómez>", "dra@x.test");
  const std::int64_t borrado = paciente("Borrado", "dra@x.test");
  ASSERT_TRUE(
      app().patients().registrar_descarga(clinica(), "dra@x.test", id, "Historia Clínica PDF"));
  ASSERT_TRUE(app().patients().registrar_descarga(clinica(), "dra@x.test", borrado, "Receta"));
  // The download has to be recorded while the patient exists. The record outlives the deletion,
  // and the page then shows "(registro eliminado)" where the name was.
  ASSERT_TRUE(app().patients().eliminar_consulta(clinica(), borrado));
  ASSERT_TRUE(app()
                  .devices()
                  .crear_rpi("Sala 1", "1", std::nullopt, std::nullopt, "pi", "secreto-ssh")
                  .success);
  const auto page = admin_.get("/admin/");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, escaped("Ana <Gómez>")));
  EXPECT_TRUE(contains(page.body, "Historia Clínica PDF"));
  EXPECT_TRUE(contains(page.body, "(registro eliminado)"));
  // Today's date in the short form (the download time is the database's).
  const std::string hoy = local_date();
  // Positions 8, 5 and 0 of local_date() hold the day, the month and the year, joined here in that
  // order with slashes.
  EXPECT_TRUE(
      contains(page.body, hoy.substr(8, 2) + "/" + hoy.substr(5, 2) + "/" + hoy.substr(0, 4)));
  EXPECT_TRUE(contains(page.body, "id=\"total-rpis\">1<"));
  EXPECT_TRUE(contains(page.body, "Sala 1"));
  // The SSH password is stored with the device but must not reach the page.
  EXPECT_FALSE(contains(page.body, "secreto-ssh"));
}

TEST_F(AdminDashboardTest, TheChartCountsTodaysAppointments) {
  // One appointment for each state, all for today. The cancelled one is left out, so the chart
  // shows 2 and not 3.
  for (const char* estado : {"pendiente", "atendido", "cancelado"}) {
    DbRecord t{{"paciente_nombre", "P"},
               {"fecha", local_date()},
               {"hora", "09:00"},
               {"estado", estado},
               {"medico", "dra@x.test"}};
    ASSERT_TRUE(app().appointments().crear_turno(clinica(), t).has_value());
  }
  const auto page = admin_.get("/admin/");
  const std::string hoy = local_date();
  const std::string corta = hoy.substr(8, 2) + "/" + hoy.substr(5, 2) + "/" + hoy.substr(0, 4);
  // The same figure must appear in the chart's tooltip, in the table and in the total of the
  // period.
  EXPECT_TRUE(contains(page.body, "<title>" + corta + ": 2 turnos</title>"));
  EXPECT_TRUE(contains(page.body, "<td>" + corta + "</td><td>2</td>"));
  EXPECT_TRUE(contains(page.body, "2 turnos en el período"));
}

TEST_F(AdminDashboardTest, UpdateCheckAnswersTheResultOrNoUpdate) {
  // The version is far above the app's own, so the test goes on working when APP_VERSION is
  // raised.
  central_.reply_json("GET", "/api/version/latest", 200,
                      {{"version", "999.0.0"}, {"download_url", "https://descargas.test/x"}});
  const auto nueva = admin_.get("/admin/updates/check");
  ASSERT_EQ(nueva.status, 200);
  const json r = json::parse(nueva.body);
  EXPECT_EQ(r["hay_actualizacion"], true);
  EXPECT_EQ(r["version_nueva"], "999.0.0");
  EXPECT_EQ(r["version_actual"], app().config().APP_VERSION);
  EXPECT_EQ(r["url"], "https://descargas.test/x");

  central_.reply("GET", "/api/version/latest", 500, "{}");
  const auto caida = admin_.get("/admin/updates/check");
  EXPECT_EQ(caida.status, 200);
  // The whole object is compared, so a failed check may not add other fields. The extra
  // parentheses keep the macro from splitting the braces at the comma.
  EXPECT_EQ(json::parse(caida.body), (json{{"hay_actualizacion", false}}));
}

TEST_F(AdminDashboardTest, ASilentVersionServerNeverHoldsThePage) {
  central_.hold("GET", "/api/version/latest");
  // The page does not ask for the version itself: it renders at once.
  EXPECT_EQ(admin_.get("/admin/").status, 200);
  // The check ends with its own time-out and answers "no update".
  const auto r = admin_.get("/admin/updates/check");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), (json{{"hay_actualizacion", false}}));
  // Released after both checks, so the "no update" answer can't have come from a late reply.
  central_.release();
}

}  // namespace
}  // namespace orvalis
