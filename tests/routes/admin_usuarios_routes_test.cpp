// User administration of the `admin` group against a fake central server:
// what is sent (checked at the server's request log), the messages and the
// redirects.
#include "routes/admin_usuarios_routes.h"

#include "routes/admin_fixture.h"

namespace orvalis {
namespace {

using nlohmann::json;
using testing::AdminRoutesTest;
using testing::Fields;

class AdminUsuariosTest : public AdminRoutesTest {};

TEST_F(AdminUsuariosTest, CreationSendsOnlyTheFieldOfTheRole) {
  central_.reply_json("POST", "/api/clinicas/1/usuarios", 200, {{"success", true}});
  const Fields comunes = {{"username", " sofia@clinica.test "},
                          {"password", " clave "},
                          {"notas", "Sofía"},
                          {"consultorio", "C2"},
                          {"medico_asignado", "dr@clinica.test"}};
  const struct {
    std::optional<std::string> role;
    std::string sent_role;
    json consultorio;
    json medico_asignado;
  } cases[] = {
      {"secretaria", "secretaria", nullptr, "dr@clinica.test"},
      {"medico", "medico", "C2", nullptr},
      {"admin", "admin", nullptr, nullptr},
      {std::nullopt, "medico", "C2", nullptr},  // the default role
      {"otro", "otro", nullptr, nullptr},       // the server decides on roles
  };
  for (const auto& c : cases) {
    Fields form = comunes;
    if (c.role) form.emplace_back("role", *c.role);
    const auto before = operations().size();
    const auto r = admin_.post_form("/admin/usuarios/crear", form);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), "/admin/");
    expect_flash("success", "Usuario sofia@clinica.test creado correctamente");
    admin_.follow(r);  // shows, and so clears, the message

    const auto ops = operations();
    ASSERT_EQ(ops.size(), before + 1);
    const json body = ops.back().json();
    EXPECT_EQ(ops.back().authorization, "Bearer api-tok");
    EXPECT_EQ(body["email"], "sofia@clinica.test");
    EXPECT_EQ(body["password"], "clave");  // trimmed like every field
    EXPECT_EQ(body["role"], c.sent_role);
    EXPECT_EQ(body["notas"], "Sofía");
    EXPECT_EQ(body["consultorio"], c.consultorio) << c.sent_role;
    EXPECT_EQ(body["medico_asignado"], c.medico_asignado) << c.sent_role;
  }
}

TEST_F(AdminUsuariosTest, MissingOrBlankFieldsSendNothing) {
  const Fields cases[] = {
      {{"username", "a@b.c"}, {"password", "   "}},
      {{"username", "   "}, {"password", "clave"}},
      {{"password", "clave"}},
      {},
  };
  for (const Fields& form : cases) {
    const auto r = admin_.post_form("/admin/usuarios/crear", form);
    EXPECT_EQ(r.status, 302);
    expect_flash("danger", "Usuario y contraseña son obligatorios");
    admin_.follow(r);
  }
  EXPECT_TRUE(operations().empty());
}

TEST_F(AdminUsuariosTest, ARefusalIsShownAndWhatWasTypedComesBack) {
  central_.reply_json("POST", "/api/clinicas/1/usuarios", 200,
                      {{"success", false}, {"message", "El usuario ya existe"}});
  const auto r =
      admin_.post_form("/admin/usuarios/crear", {{"username", "repetido@x.test"},
                                                 {"password", "clave"},
                                                 {"role", "secretaria"},
                                                 {"notas", "Recepción <turno> & \"mañana\""},
                                                 {"medico_asignado", "dr@x.test"}});
  expect_flash("danger", "Error al crear usuario: El usuario ya existe");
  const auto page = admin_.follow(r);
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "value=\"repetido@x.test\""));
  EXPECT_TRUE(contains(page.body, escaped("Recepción <turno> & \"mañana\"")));
  EXPECT_FALSE(contains(page.body, "<turno>"));
  EXPECT_TRUE(contains(page.body, "data-rol-inicial=\"secretaria\""));
  EXPECT_FALSE(contains(page.body, "clave"));  // never the password
  // Shown once.
  EXPECT_FALSE(contains(admin_.get("/admin/").body, "repetido@x.test"));
}

TEST_F(AdminUsuariosTest, PasswordChangeNeedsAPassword) {
  const auto vacia =
      admin_.post_form("/admin/usuarios/ana@x.test/cambiar_password", {{"new_password", "  "}});
  EXPECT_EQ(vacia.location(), "/admin/");
  expect_flash("danger", "La contraseña no puede estar vacía");
  admin_.follow(vacia);
  EXPECT_TRUE(operations().empty());

  central_.reply_json("POST", "/api/usuarios/ana@x.test/cambiar_password", 200,
                      {{"success", true}});
  admin_.post_form("/admin/usuarios/ana@x.test/cambiar_password", {{"new_password", " nueva "}});
  expect_flash("success", "Contraseña actualizada exitosamente");
  ASSERT_EQ(operations().size(), 1u);
  EXPECT_EQ(operations()[0].json()["new_password"], "nueva");
}

TEST_F(AdminUsuariosTest, OnlyTheTextOneEnables) {
  const std::string ruta = "/api/usuarios/ana@x.test/toggle_activo";
  central_.reply_json("POST", ruta, 200, {{"success", true}});
  const struct {
    std::optional<std::string> activo;
    bool sent;
    const char* message;
  } cases[] = {
      {"1", true, "Usuario activado"},     {"true", false, "Usuario desactivado"},
      {"0", false, "Usuario desactivado"}, {std::nullopt, false, "Usuario desactivado"},
      {" 1 ", true, "Usuario activado"},  // trimmed first
  };
  for (const auto& c : cases) {
    Fields form;
    if (c.activo) form.emplace_back("activo", *c.activo);
    admin_.follow(admin_.post_form("/admin/usuarios/ana@x.test/toggle_activo", form));
    const json body = operations().back().json();
    EXPECT_EQ(body["activo"], c.sent) << c.activo.value_or("(none)");
    EXPECT_TRUE(body["activo"].is_boolean());
  }
  admin_.post_form("/admin/usuarios/ana@x.test/toggle_activo", {{"activo", "1"}});
  expect_flash("success", "Usuario activado");
}

TEST_F(AdminUsuariosTest, FailuresOfTheCentralServerAreFlashedAsErrors) {
  central_.reply_json("POST", "/api/usuarios/ana@x.test/eliminar", 403,
                      {{"success", false}, {"message", "Sin permiso"}});
  central_.reply("POST", "/api/usuarios/ana@x.test/toggle_activo", 500, "<html>", "text/html");
  admin_.follow(admin_.post_form("/admin/usuarios/ana@x.test/eliminar", {}));
  const auto r = admin_.post_form("/admin/usuarios/ana@x.test/toggle_activo", {{"activo", "1"}});
  EXPECT_EQ(r.location(), "/admin/");
  expect_flash("danger", "Error: Error del Servidor Central (HTTP 500)");
  admin_.follow(r);
  admin_.post_form("/admin/usuarios/ana@x.test/eliminar", {});
  expect_flash("danger", "Error: Sin permiso");
}

TEST_F(AdminUsuariosTest, WithoutTokenNothingIsSent) {
  testing::sign_in_as(admin_, app(), testing::kAdmin, "admin", "1");
  admin_.post_form("/admin/usuarios/crear", {{"username", "a@b.c"}, {"password", "x"}});
  expect_flash("danger", "Error al crear usuario: " + std::string(kSinSesionCentral));
  EXPECT_TRUE(central_.received().empty());
}

TEST_F(AdminUsuariosTest, DeletionAddressesExactlyTheUserOfThePath) {
  // "/" in a user name stays inside its segment, both ways.
  central_.reply_json("POST", "/api/usuarios/a/b@x.test/eliminar", 200, {{"success", true}});
  const auto r = admin_.post_form("/admin/usuarios/a%2Fb@x.test/eliminar", {});
  EXPECT_EQ(r.location(), "/admin/");
  expect_flash("success", "Usuario eliminado correctamente");
  ASSERT_EQ(operations().size(), 1u);
  EXPECT_EQ(operations()[0].target, "/api/usuarios/a%2Fb@x.test/eliminar");
}

TEST_F(AdminUsuariosTest, DisplayNameEditIsNotOffered) {
  const auto r = admin_.post_form("/admin/usuarios/ana@x.test/editar_basico", {{"notas", "X"}});
  EXPECT_EQ(r.location(), "/admin/");
  expect_flash("warning",
               "Editar el nombre para mostrar todavía no está soportado por el Servidor Central "
               "(falta ese endpoint en el contrato).");
  EXPECT_TRUE(operations().empty());
}

TEST_F(AdminUsuariosTest, HugeValuesGiveAMessageNotAServerError) {
  const std::string grande(100 * 1024, 'a');
  const auto crear =
      admin_.post_form("/admin/usuarios/crear", {{"username", grande}, {"password", "x"}});
  EXPECT_EQ(crear.status, 302);
  expect_flash("danger", "El usuario no puede tener más de 254 caracteres");
  const auto page = admin_.follow(crear);
  EXPECT_EQ(page.status, 200);
  EXPECT_LT(admin_.cookie("session")->size(), 4000u);  // the session still fits a cookie

  // Long passwords and notes are the server's to judge.
  central_.reply_json("POST", "/api/clinicas/1/usuarios", 200, {{"success", true}});
  admin_.follow(admin_.post_form("/admin/usuarios/crear",
                                 {{"username", "a@b.c"}, {"password", grande}, {"notas", grande}}));
  EXPECT_EQ(operations().back().json()["password"], grande);

  const std::string larga = "/admin/usuarios/" + std::string(300, 'u') + "/eliminar";
  admin_.post_form(larga, {});
  expect_flash("danger", "El usuario no puede tener más de 254 caracteres");
  EXPECT_EQ(operations().size(), 1u);
}

}  // namespace
}  // namespace orvalis
