// The display-device routes of the `admin` group over real HTTP, for what
// needs no device answering: guards, create, delete, edit and its token
// moves, the offline and not-found answers, and the enrolment endpoint.
// What needs a device answering over SSH: tests/devices.
#include "routes/admin_rpis_routes.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/signed_in.h"
#include "support/ssh_test_server.h"
#include "support/test_server.h"

namespace orvalis {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::HttpClient;
using testing::HttpResponse;
using ::testing::Not;
using testing::TestServer;

// Device data lives in two places that the routes must keep in step: the device records, and the
// tenant registry, which finds a device's names, doctor, database address and VPN address by its
// token. The tests create, edit and delete devices over HTTP and then read both stores, the JSON
// answers and the flash messages. The SSH port is a closed one, so actions on a device with an
// address fail at the connection. Flash messages add up until a page is rendered, which is why
// clear_flashes() comes before exact comparisons.
constexpr const char* kKey = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/abcde=";

class AdminRpisRoutesTest : public ::testing::Test {
 protected:
  // The settings come back in the checks: RPI_TV_BASE_HOST has no scheme and includes a path, and
  // both matter for the address shown after a creation, while the server's public key is part of
  // the enrolment answer.
  AdminRpisRoutesTest()
      : server_({}, {{"RPI_SSH_PORT", std::to_string(testing::closed_port())},
                     {"RPI_TV_BASE_HOST", "tv.clinica.test/Orvalis"},
                     {"WIREGUARD_SERVER_PUBKEY", "U2VydmVyS2V5U2VydmVyS2V5U2VydmVyS2V5U2VydmU="}}),
        admin_(server_.client()) {
    // The db_url of the session is what a new device gets as dsn in its registry entry.
    testing::sign_in_as(admin_, server_.app(), "admin", "admin", "default",
                        {{"db_url", "postgresql://u:p@db.clinica.test/c"}});
  }

  const DeviceRecords& devices() { return server_.app().devices(); }
  TenantRegistry& registry() { return server_.app().services().tenant_registry; }
  // Reads the cookie the client holds without using the messages up, so it can be called
  // repeatedly.
  std::vector<FlashMessage> flashes(HttpClient& c) {
    return server_.app().sessions().decode(c.cookie("session").value_or("")).peek_flashes();
  }
  // Plain pairs let a test compare the whole list at once, including the number and order of
  // messages.
  std::vector<std::pair<std::string, std::string>> flash_pairs(HttpClient& c) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : flashes(c)) out.emplace_back(f.category, f.message);
    return out;
  }
  // Creates a device through the route; its record.
  Rpi create(const std::string& nombre, const testing::Fields& extra = {}) {
    testing::Fields fields = {{"nombre", nombre}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    EXPECT_EQ(admin_.post_form("/admin/rpis/crear", fields).status, 302);
    // The redirect gives neither id nor token, so the record is found by name. The first match is
    // returned, so names should be unique within a test.
    for (const Rpi& d : devices().listar_rpis()) {
      if (d.nombre == nombre) return d;
    }
    // ADD_FAILURE marks the test as failed and goes on. The fatal assertions of GoogleTest can't
    // be used here, because they need a function that returns void.
    ADD_FAILURE() << "no device " << nombre;
    return {};
  }
  // Rendering the list page uses up the waiting messages.
  void clear_flashes() { admin_.get("/admin/rpis"); }

  // Must stay declared before admin_, which is built from it. Members are constructed in order of
  // declaration and destroyed in reverse.
  TestServer server_;
  HttpClient admin_;
};

TEST_F(AdminRpisRoutesTest, AdministratorsOnlyButTheEnrolmentNeedsNoSession) {
  HttpClient anonymous = server_.client();
  HttpClient doctor = server_.client();
  testing::sign_in_as(doctor, server_.app(), "dra", "medico");
  // The enrolment route is not in the list, since it has to work without a session and is tested
  // separately below.
  const struct {
    const char* method;
    const char* path;
  } routes[] = {
      {"GET", "/admin/rpis"},
      {"POST", "/admin/rpis/crear"},
      {"POST", "/admin/rpis/1/eliminar"},
      {"POST", "/admin/rpis/1/editar"},
      {"POST", "/admin/rpis/tok/reboot"},
      {"GET", "/admin/rpis/tok/ping"},
      {"GET", "/admin/rpis/tok/info"},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.path);
    const bool get = std::string(r.method) == "GET";
    const HttpResponse anon = get ? anonymous.get(r.path) : anonymous.post_form(r.path, {});
    EXPECT_EQ(anon.status, 302);
    EXPECT_THAT(anon.location(), HasSubstr("/iniciosesion"));
    EXPECT_EQ((get ? doctor.get(r.path) : doctor.post_form(r.path, {{"nombre", "x"}})).status, 403);
  }
  // The doctor's post to the creation route carried a name, so an empty list shows that the guard
  // stopped it before anything was stored.
  EXPECT_TRUE(devices().listar_rpis().empty());

  // A device sends neither a cookie nor an Origin header.
  const HttpResponse enrol =
      anonymous.post_json("/admin/api/rpi/join_vpn", {{"token", "no-existe"}, {"pubkey", kKey}});
  // An unknown token gets a JSON error and not the redirect to the sign-in page, because the
  // caller is a device and not a browser.
  EXPECT_EQ(enrol.status, 403);
  EXPECT_EQ(json::parse(enrol.body), json({{"error", "Invalid token"}}));
  EXPECT_EQ(
      anonymous.post_body("/admin/api/rpi/join_vpn", "{no es json", "application/json").status,
      400);
  // nullptr is sent as the JSON value null. It parses, unlike the body before it, but is no
  // object, so both fields count as missing.
  EXPECT_EQ(json::parse(anonymous.post_json("/admin/api/rpi/join_vpn", nullptr).body),
            json({{"error", "Missing token or pubkey"}}));
}

TEST_F(AdminRpisRoutesTest, CreateWritesRecordAndRegistryEntryAndShowsTheAddressOnce) {
  // A name of spaces is empty after trimming. With no "volver" field the redirect goes to the
  // dashboard.
  HttpResponse res = admin_.post_form("/admin/rpis/crear", {{"nombre", "   "}});
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.location(), "/admin/");
  EXPECT_EQ(flash_pairs(admin_), (std::vector<std::pair<std::string, std::string>>{
                                     {"danger", "El nombre del dispositivo es obligatorio"}}));
  EXPECT_TRUE(devices().listar_rpis().empty());
  clear_flashes();

  // Covers the clean-up of the form: the name loses its outer spaces, the empty vpn_ip is stored
  // as null, and "volver" set to "rpis" sends the browser back to the device list.
  res = admin_.post_form("/admin/rpis/crear", {{"nombre", " Sala 1 "},
                                               {"medico_asignado", "dra"},
                                               {"vpn_ip", ""},
                                               {"ssh_user", "pi"},
                                               {"ssh_pass", "secreto-ssh"},
                                               {"volver", "rpis"}});
  EXPECT_EQ(res.location(), "/admin/rpis");
  const std::vector<Rpi> all = devices().listar_rpis();
  // Fatal on purpose, since the next line takes the first element.
  ASSERT_EQ(all.size(), 1u);
  const Rpi& d = all[0];
  EXPECT_EQ(d.nombre, "Sala 1");
  EXPECT_EQ(d.clinica_id, "default");  // no clinica_id field
  EXPECT_EQ(d.vpn_ip, std::nullopt);
  EXPECT_EQ(d.ssh_pass, "secreto-ssh");
  EXPECT_EQ(flash_pairs(admin_),
            (std::vector<std::pair<std::string, std::string>>{
                {"success", "Dispositivo \"Sala 1\" registrado correctamente. Token generado."}}));
  // The registry is searched by the token of the new record, so this also shows that both stores
  // were given the same one. The visible name starts out equal to the name.
  const auto entry = registry().obtener_rpi(d.token);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->nombre, "Sala 1");
  EXPECT_EQ(entry->nombre_visible, "Sala 1");
  EXPECT_EQ(entry->medico_asignado, "dra");
  EXPECT_EQ(entry->dsn, "postgresql://u:p@db.clinica.test/c");

  const std::string url = "http://tv.clinica.test/Orvalis/tv/" + d.token;
  // The first page after the creation shows the address, and the plain load at the end must not.
  // The order of these two requests is therefore part of the test.
  const HttpResponse page = admin_.follow(res);
  EXPECT_THAT(page.body, HasSubstr(url));
  EXPECT_THAT(page.body, HasSubstr("Sala 1"));
  EXPECT_THAT(page.body, Not(HasSubstr("secreto-ssh")));
  EXPECT_THAT(admin_.get("/admin/rpis").body, Not(HasSubstr(url)));  // once
}

TEST_F(AdminRpisRoutesTest, DeleteRemovesRecordAndRegistryEntryTogether) {
  const Rpi d = create("Sala 2");
  clear_flashes();
  // No device has this id. The failed deletion must leave the existing device's registry entry
  // alone, as checked below.
  EXPECT_EQ(admin_.post_form("/admin/rpis/999/eliminar", {}).status, 302);
  EXPECT_EQ(flash_pairs(admin_), (std::vector<std::pair<std::string, std::string>>{
                                     {"danger", "Error al eliminar el dispositivo"}}));
  EXPECT_TRUE(registry().obtener_rpi(d.token));
  clear_flashes();

  EXPECT_EQ(admin_.post_form("/admin/rpis/" + std::to_string(d.id) + "/eliminar", {}).location(),
            "/admin/");
  EXPECT_EQ(flash_pairs(admin_), (std::vector<std::pair<std::string, std::string>>{
                                     {"success", "Dispositivo eliminado correctamente"}}));
  EXPECT_TRUE(devices().listar_rpis().empty());
  EXPECT_FALSE(registry().obtener_rpi(d.token));
  // After the deletion the token is treated like one that was never issued, so the device can no
  // longer enrol.
  HttpClient device = server_.client();
  EXPECT_EQ(
      device.post_json("/admin/api/rpi/join_vpn", {{"token", d.token}, {"pubkey", kKey}}).status,
      403);
}

TEST_F(AdminRpisRoutesTest, EditKeepsOrMovesTheTokenWithItsVpnAddress) {
  const Rpi d = create("Sala 3", {{"ssh_user", "pi"}, {"ssh_pass", "clave-vieja"}});
  // The address is set through the registry, and the device was created without one. That is why a
  // later edit reports "No hay IP asignada" although the registry entry holds 10.8.0.60.
  ASSERT_TRUE(registry().actualizar_vpn_ip(d.token, "10.8.0.60"));
  // Built from the numeric id, so the same path goes on working after the token has changed.
  const std::string edit = "/admin/rpis/" + std::to_string(d.id) + "/editar";
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  clear_flashes();

  // Both names are required, and a visible name of spaces counts as missing.
  admin_.post_form(edit, {{"nombre", "Sala 3"}, {"nombre_visible", " "}});
  EXPECT_EQ(flash_pairs(admin_), (Pairs{{"danger", "Ambos nombres son obligatorios"}}));
  clear_flashes();
  admin_.post_form("/admin/rpis/999/editar", {{"nombre", "a"}, {"nombre_visible", "b"}});
  EXPECT_EQ(flash_pairs(admin_), (Pairs{{"danger", "Dispositivo no encontrado"}}));
  clear_flashes();

  // Same token (or none): nothing pushed, the entry stays with its address;
  // the password field left empty keeps the stored password.
  admin_.post_form(edit, {{"nombre", "Sala 3"},
                          {"nombre_visible", "Consultorio 3"},
                          {"token", d.token},
                          {"ssh_user", "pi"}});
  EXPECT_EQ(flash_pairs(admin_), (Pairs{{"success", "Dispositivo actualizado correctamente"}}));
  auto entry = registry().obtener_rpi(d.token);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->nombre_visible, "Consultorio 3");
  EXPECT_EQ(entry->vpn_ip, "10.8.0.60");
  // ssh_pass was not in the form, so the stored password stays. Removing it takes the separate
  // field borrar_ssh_pass, used in the next edit.
  EXPECT_EQ(devices().get_rpi_by_token(d.token)->ssh_pass, "clave-vieja");
  clear_flashes();

  // A new token and no VPN address: stored, the entry moves with its address.
  admin_.post_form(edit, {{"nombre", "Sala 3"},
                          {"nombre_visible", "Consultorio 3"},
                          {"token", "NuevoToken_0001"},
                          {"borrar_ssh_pass", "1"}});
  // The note about the token comes before the general success message, and the comparison fixes
  // that order.
  EXPECT_EQ(flash_pairs(admin_),
            (Pairs{{"info",
                    "No hay IP asignada. Token actualizado en BD, deberá configurarse manualmente "
                    "en la TV."},
                   {"success", "Dispositivo actualizado correctamente"}}));
  // The entry is moved, not copied: the old token stops working, while the address and the dsn are
  // found under the new one.
  EXPECT_FALSE(registry().obtener_rpi(d.token));
  entry = registry().obtener_rpi("NuevoToken_0001");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->vpn_ip, "10.8.0.60");
  EXPECT_EQ(entry->dsn, "postgresql://u:p@db.clinica.test/c");
  const auto record = devices().get_rpi_by_token("NuevoToken_0001");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ssh_pass, std::nullopt);
  // The list shows the address with the new token. This load also uses up the two messages, so the
  // next edit starts with none.
  EXPECT_THAT(admin_.get("/admin/rpis").body,
              HasSubstr("http://tv.clinica.test/Orvalis/tv/NuevoToken_0001"));

  // A new token while the device does not answer: warned, stored anyway.
  admin_.post_form(edit, {{"nombre", "Sala 3"},
                          {"nombre_visible", "Consultorio 3"},
                          {"token", "OtroToken_0002"},
                          {"vpn_ip", "127.0.0.1"}});
  // Read as messages and not as pairs, because the first text ends in an SSH error that can only
  // be matched in part.
  const auto f = flashes(admin_);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].category, "warning");
  EXPECT_THAT(f[0].message, HasSubstr("Error al conectar con la TV para cambiar el token: Error al "
                                      "actualizar token: "));
  EXPECT_EQ(f[1].message, "Dispositivo actualizado correctamente");
  // The failed connection doesn't undo the edit: the record and the registry both hold the new
  // token, and the old one is gone.
  EXPECT_TRUE(devices().get_rpi_by_token("OtroToken_0002"));
  EXPECT_TRUE(registry().obtener_rpi("OtroToken_0002"));
  EXPECT_FALSE(registry().obtener_rpi("NuevoToken_0001"));
}

TEST_F(AdminRpisRoutesTest, UnreachableOrUnknownDevicesAreOfflineAndNotFound) {
  // Two kinds of unreachable device: one without an address, for which no connection can be tried,
  // and one whose address is the local machine, where the SSH port is closed.
  const Rpi sin_ip = create("Sin IP");
  const Rpi lejos = create("Lejos", {{"vpn_ip", "127.0.0.1"}});
  // A ping gives the same answer with status 200 in all three cases, so the caller can't tell an
  // unknown token from a device that is switched off. The explicit std::string gives the list a
  // single element type.
  for (const std::string& token : {std::string("no-existe"), sin_ip.token, lejos.token}) {
    SCOPED_TRACE(token);
    const HttpResponse ping = admin_.get("/admin/rpis/" + token + "/ping");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(json::parse(ping.body), json({{"status", "offline"}}));
  }
  // Unlike the ping, the info route answers 404 when there is no device or no address to connect
  // to.
  for (const std::string& token : {std::string("no-existe"), sin_ip.token}) {
    const HttpResponse info = admin_.get("/admin/rpis/" + token + "/info");
    EXPECT_EQ(info.status, 404);
    EXPECT_EQ(json::parse(info.body),
              json({{"status", "error"}, {"message", "Dispositivo no encontrado o sin VPN IP"}}));
  }
  // With an address the connection is tried and fails, which gives 500. The answer still has its
  // data part, with "Error" as the uptime and the reason in the logs.
  const HttpResponse info = admin_.get("/admin/rpis/" + lejos.token + "/info");
  EXPECT_EQ(info.status, 500);
  const json body = json::parse(info.body);
  EXPECT_EQ(body["status"], "error");
  EXPECT_EQ(body["data"]["uptime"], "Error");
  EXPECT_THAT(body["data"]["logs"].get<std::string>(), HasSubstr("Error de conexión SSH: "));

  // The two creations left success messages that would break the exact comparison below.
  clear_flashes();
  admin_.post_form("/admin/rpis/" + sin_ip.token + "/reboot", {});
  EXPECT_EQ(flash_pairs(admin_), (std::vector<std::pair<std::string, std::string>>{
                                     {"danger", "Dispositivo no encontrado o sin VPN IP"}}));
  clear_flashes();
  admin_.post_form("/admin/rpis/" + lejos.token + "/reboot", {});
  const auto f = flashes(admin_);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].category, "danger");
  EXPECT_THAT(f[0].message, HasSubstr("Error al reiniciar: "));
}

TEST_F(AdminRpisRoutesTest, EnrolmentOverHttpAnswersTheAddressAndServerSettings) {
  testing::TempDir tools;
  const auto wg = tools.path() / "wg";
  const auto wg_quick = tools.path() / "wg-quick";
  std::ofstream(wg) << "#!/bin/sh\nexit 0\n";
  std::ofstream(wg_quick) << "#!/bin/sh\nexit 0\n";
  ::chmod(wg.c_str(), 0755);
  ::chmod(wg_quick.c_str(), 0755);
  // Copied into a string, because the pointer from getenv may no longer be valid after setenv. An
  // unset PATH is kept as an empty string.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (tools.path().string() + ":" + saved).c_str(), 1);

  const Rpi d = create("Sala 4");
  HttpClient device = server_.client();
  // PATH is put back right after this request and before the checks, since the change applies to
  // the whole process and would reach later tests.
  const HttpResponse res =
      device.post_json("/admin/api/rpi/join_vpn", {{"token", d.token}, {"pubkey", kKey}});
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(res.status, 200);
  // The first device to enrol gets 10.8.0.50. The key and the endpoint come from the server's
  // configuration, and the whole object is compared, so an extra field would fail the test.
  EXPECT_EQ(json::parse(res.body),
            json({{"vpn_ip", "10.8.0.50"},
                  {"server_pubkey", "U2VydmVyS2V5U2VydmVyS2V5U2VydmVyS2V5U2VydmU="},
                  {"endpoint", server_.app().config().WIREGUARD_ENDPOINT}}));
  // The address sent to the device must also be the one kept under its token.
  EXPECT_EQ(registry().obtener_rpi(d.token)->vpn_ip, "10.8.0.50");
}

}  // namespace
}  // namespace orvalis
