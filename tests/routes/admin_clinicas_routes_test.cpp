// Clinic administration of the `admin` group: clinics in the local account
// store, their page, and their doctors on a fake central server.
#include "routes/admin_clinicas_routes.h"

#include <regex>

#include "routes/admin_fixture.h"

namespace orvalis {
namespace {

using nlohmann::json;
using testing::AdminRoutesTest;
using testing::Fields;

// These tests send forms and page requests through the signed-in client admin_ and then look at
// what came of them: the redirect, the flash message waiting in the session cookie, the local
// clinic store, or the requests recorded by the fake central server. A central reply has to be set
// up before the request that needs it. A flash message waits until a page is rendered, so a test
// that posts again loads a page in between, or expect_flash would find two messages.
class AdminClinicasTest : public AdminRoutesTest {
 protected:
  // The clinics but the one the store starts with.
  std::vector<Clinica> clinicas() {
    std::vector<Clinica> out;
    for (Clinica& c : app().auth_service().listar_clinicas()) {
      if (c.id != "default") out.push_back(std::move(c));
    }
    return out;
  }
};

TEST_F(AdminClinicasTest, CreationMakesTheIdentifierFromTheName) {
  // The form column shows how an identifier is built: ASCII letters become lower case, a space
  // becomes "_", other characters are dropped, and "_" plus six hex digits is added. "ÁÉÍ ÓÚ"
  // keeps just its space, giving "__" before the digits, and "¿?" keeps nothing, giving a single
  // "_".
  const struct {
    std::string nombre;
    std::string forma;
  } cases[] = {
      {"Clínica San José", "clnica_san_jos_[0-9a-f]{6}"},
      {"ÁÉÍ ÓÚ", "__[0-9a-f]{6}"},
      {"¿?", "_[0-9a-f]{6}"},
  };
  for (const auto& c : cases) {
    // The name is sent with spaces around it, while the lookup below compares with the bare name,
    // so this also checks that the route trims it.
    const auto r = admin_.post_form("/admin/clinicas/crear", {{"nombre", "  " + c.nombre + " "}});
    EXPECT_EQ(r.location(), "/admin/");
    expect_flash("success", "Clínica creada exitosamente");
    // Following the redirect renders the dashboard, which uses up the flash message. Without it
    // the next round would find two.
    admin_.follow(r);
  }
  const auto todas = clinicas();
  ASSERT_EQ(todas.size(), 3u);
  for (const auto& c : cases) {
    // Clinics are found by name, so the test doesn't depend on the order in which the store lists
    // them.
    const auto it = std::find_if(todas.begin(), todas.end(),
                                 [&](const Clinica& k) { return k.nombre == c.nombre; });
    ASSERT_NE(it, todas.end()) << c.nombre;
    // regex_match must cover the whole identifier, so one extra character before or after the
    // expected form fails the test.
    EXPECT_TRUE(std::regex_match(it->id, std::regex(c.forma))) << it->id;
  }
}

TEST_F(AdminClinicasTest, ABlankOrHugeNameCreatesNothing) {
  // A blank name, one made of white space and a form without the field all get the same message.
  // The name of 102400 characters must be turned down by the 120-character rule, with its own
  // message, and not by a failure of the request as a whole.
  const struct {
    Fields form;
    const char* message;
  } cases[] = {
      {{{"nombre", ""}}, "El nombre de la clínica es obligatorio"},
      {{{"nombre", " \t "}}, "El nombre de la clínica es obligatorio"},
      {{}, "El nombre de la clínica es obligatorio"},
      {{{"nombre", std::string(100 * 1024, 'x')}},
       "El nombre de la clínica no puede tener más de 120 caracteres"},
  };
  for (const auto& c : cases) {
    const auto r = admin_.post_form("/admin/clinicas/crear", c.form);
    EXPECT_EQ(r.location(), "/admin/");
    expect_flash("danger", c.message);
    admin_.follow(r);
  }
  EXPECT_TRUE(clinicas().empty());
}

TEST_F(AdminClinicasTest, AnUnknownClinicSendsBackToTheDashboard) {
  // The redirect isn't followed, because the dashboard asks the central server for the user
  // listing and the last check expects no request at all.
  const auto r = admin_.get("/admin/clinicas/no_existe_123456");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/admin/");
  expect_flash("danger", "Clínica no encontrada");
  // The local lookup comes first: with no such clinic, its users are not requested.
  EXPECT_TRUE(central_.received().empty());
}

TEST_F(AdminClinicasTest, ThePageShowsTheClinicsDoctorsAndDevicesOnly) {
  ASSERT_TRUE(app().auth_service().crear_clinica("sur_abc123", "Sur <Centro> & \"Hijos\"").success);
  // Two devices, of which one belongs to another clinic id, so that the page has something to
  // leave out.
  ASSERT_TRUE(app().devices().crear_rpi("Sala Sur", "sur_abc123").success);
  ASSERT_TRUE(app().devices().crear_rpi("Sala Norte", "otra").success);
  // Three users test the filter: a doctor, a secretary, and one whose role differs from "medico"
  // by its capital letter alone.
  central_.reply_json("GET", "/api/clinicas/sur_abc123/usuarios", 200,
                      {{"success", true},
                       {"usuarios",
                        {{{"username", "dra@x.test"},
                          {"role", "medico"},
                          {"notas", "Dra. <Ana>"},
                          {"consultorio", "C1"}},
                         {{"username", "rec@x.test"}, {"role", "secretaria"}},
                         {{"username", "Medico@x.test"}, {"role", "Medico"}}}}});
  const auto page = admin_.get("/admin/clinicas/sur_abc123");
  ASSERT_EQ(page.status, 200);
  // The escaped name must be present and, in the next check, the raw tag absent. Either check
  // alone would pass on a page that printed the name both ways or not at all.
  EXPECT_TRUE(contains(page.body, escaped("Sur <Centro> & \"Hijos\"")));
  EXPECT_FALSE(contains(page.body, "<Centro>"));
  EXPECT_TRUE(contains(page.body, "dra@x.test"));
  EXPECT_TRUE(contains(page.body, escaped("Dra. <Ana>")));
  EXPECT_FALSE(contains(page.body, "rec@x.test"));
  EXPECT_FALSE(contains(page.body, "Medico@x.test"));  // the role must be exactly "medico"
  EXPECT_TRUE(contains(page.body, "Sala Sur"));
  EXPECT_FALSE(contains(page.body, "Sala Norte"));
  // The user name is percent-encoded when it becomes part of a path, so "@" appears as "%40" in
  // the link though the text shows it plainly.
  EXPECT_TRUE(contains(page.body, "/admin/clinicas/sur_abc123/doctor/dra%40x.test/eliminar"));
  EXPECT_TRUE(contains(page.body, "aviso-actualizacion"));
  EXPECT_TRUE(flashes().empty());
}

TEST_F(AdminClinicasTest, ThePageRendersWhenTheCentralServerFails) {
  ASSERT_TRUE(app().auth_service().crear_clinica("sur", "Sur").success);
  // The body is HTML, so it holds no JSON message to quote, and the warning names the HTTP status
  // instead.
  central_.reply("GET", "/api/clinicas/sur/usuarios", 502, "<html>", "text/html");
  const auto page = admin_.get("/admin/clinicas/sur");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body,
                       "No se pudo obtener la lista de usuarios del Servidor Central: "
                       "Error del Servidor Central (HTTP 502)"));
  EXPECT_TRUE(contains(page.body, "No hay médicos para mostrar."));
}

TEST_F(AdminClinicasTest, EditingStoresTheThreeFields) {
  ASSERT_TRUE(app().auth_service().crear_clinica("sur", "Sur").success);
  // The rows share one store and run in order, with the accepted edit last, so the final checks
  // see its values. The 121-character name is one over the limit. The accepted form has no
  // direccion, which is stored as an empty string.
  const struct {
    std::string id;
    Fields form;
    const char* category;
    const char* message;
  } cases[] = {
      {"sur", {{"nombre", " "}, {"direccion", "X"}}, "danger", "El nombre es obligatorio"},
      {"sur",
       {{"nombre", std::string(121, 'n')}},
       "danger",
       "El nombre de la clínica no puede tener más de 120 caracteres"},
      {"nada", {{"nombre", "Nada"}}, "danger", "Error al actualizar clínica"},
      {"sur",
       {{"nombre", " Sur Nueva "}, {"telefono", " 555 "}},
       "success",
       "Configuración de clínica actualizada"},
  };
  for (const auto& c : cases) {
    const auto r = admin_.post_form("/admin/clinicas/" + c.id + "/editar", c.form);
    // A failed edit goes back to the clinic's page as well, even for the id "nada", which doesn't
    // exist.
    EXPECT_EQ(r.location(), "/admin/clinicas/" + c.id);
    expect_flash(c.category, c.message);
    // The dashboard is loaded in place of the redirect target, since the page of "nada" would
    // answer with a new "Clínica no encontrada" message and spoil the next count.
    admin_.get("/admin/");
  }
  const auto sur = app().auth_service().obtener_clinica("sur");
  ASSERT_TRUE(sur.has_value());
  EXPECT_EQ(sur->nombre, "Sur Nueva");
  EXPECT_EQ(sur->direccion, std::optional<std::string>(""));  // empty, not null
  EXPECT_EQ(sur->telefono, std::optional<std::string>("555"));
}

TEST_F(AdminClinicasTest, DoctorsAreCreatedChangedAndDeletedOnTheCentralServer) {
  central_.reply_json("POST", "/api/clinicas/sur/usuarios", 200, {{"success", true}});
  central_.reply_json("POST", "/api/usuarios/dr@x.test/cambiar_password", 200, {{"success", true}});
  central_.reply_json("POST", "/api/usuarios/dr@x.test/eliminar", 200, {{"success", true}});
  // The clinic is not looked up locally: the central server decides.
  const auto r =
      admin_.post_form("/admin/clinicas/sur/doctor/nuevo", {{"username", "dr@x.test"},
                                                            {"password", "clave"},
                                                            {"notas", "Dr. Ruiz"},
                                                            {"consultorio", " 3 "},
                                                            {"medico_asignado", "ignorado"}});
  EXPECT_EQ(r.location(), "/admin/clinicas/sur");
  expect_flash("success", "Doctor dr@x.test creado exitosamente");
  // Clears the flash message. The listing request this page causes is filtered out by
  // operations(), so the count below still sees the creation alone.
  admin_.get("/admin/");
  ASSERT_EQ(operations().size(), 1u);
  const json body = operations()[0].json();
  EXPECT_EQ(body["role"], "medico");
  EXPECT_EQ(body["consultorio"], "3");
  EXPECT_EQ(body["notas"], "Dr. Ruiz");
  // The typed medico_asignado is not passed on. Since body is const, operator[] needs the key to
  // exist, so the field has to be sent as an explicit null.
  EXPECT_TRUE(body["medico_asignado"].is_null());

  // An empty password changes nothing.
  const auto sin = admin_.post_form("/admin/clinicas/sur/doctor/dr@x.test/editar",
                                    {{"password", " "}, {"notas", "Otro"}});
  EXPECT_EQ(sin.location(), "/admin/clinicas/sur");
  expect_flash(
      "warning",
      "Editar notas/consultorio sin cambiar la contraseña todavía no está soportado por el "
      "Servidor Central.");
  admin_.get("/admin/");
  // Still the creation alone: a password of white space counts as empty, and the new notes are not
  // sent anywhere.
  EXPECT_EQ(operations().size(), 1u);

  admin_.post_form("/admin/clinicas/sur/doctor/dr@x.test/editar", {{"password", "nueva"}});
  expect_flash("success", "Contraseña actualizada");
  admin_.get("/admin/");
  const auto eliminar = admin_.post_form("/admin/clinicas/sur/doctor/dr@x.test/eliminar", {});
  EXPECT_EQ(eliminar.location(), "/admin/clinicas/sur");
  expect_flash("success", "Doctor dr@x.test eliminado");
  // The three are the creation, the password change and the deletion.
  EXPECT_EQ(operations().size(), 3u);
}

TEST_F(AdminClinicasTest, DoctorFormFailuresKeepWhatWasTyped) {
  ASSERT_TRUE(app().auth_service().crear_clinica("sur", "Sur").success);
  // Needed by the clinic page that is rendered at the end, after the redirect.
  central_.reply_json("GET", "/api/clinicas/sur/usuarios", 200, {{"success", true}});
  admin_.post_form("/admin/clinicas/sur/doctor/nuevo",
                   {{"username", "dr@x.test"}, {"password", ""}});
  expect_flash("danger", "Usuario y contraseña son obligatorios");
  // Missing credentials are caught locally, before any request goes to the central server.
  EXPECT_TRUE(operations().empty());
  central_.reply_json("POST", "/api/clinicas/sur/usuarios", 409,
                      {{"success", false}, {"message", "Ya existe"}});
  admin_.get("/admin/");
  const auto r =
      admin_.post_form("/admin/clinicas/sur/doctor/nuevo",
                       {{"username", "dr@x.test"}, {"password", "x"}, {"notas", "Dr. <R>"}});
  // The central server's own message is shown after "Error: ", even though the status is 409.
  expect_flash("danger", "Error: Ya existe");
  const auto page = admin_.follow(r);
  // The typed values survive the redirect and fill the form again, escaped like other text.
  EXPECT_TRUE(contains(page.body, "value=\"dr@x.test\""));
  EXPECT_TRUE(contains(page.body, escaped("Dr. <R>")));
}

}  // namespace
}  // namespace orvalis
