/*
 * Serves the devices page, the actions on a device, and the enrolment call made by the devices
 * themselves. A form action passes through target_of, and through read_form where there are fields
 * to read, into DeviceAdministration; finish then turns the outcome into flash messages and a
 * redirect. The page joins devices with clinic and doctor names in device_rows, while ping and
 * info answer with JSON. A display address travels through the session: finish stores it and the
 * devices page removes it when showing it.
 */
#include "routes/admin_rpis_routes.h"

#include <map>
#include <string>

#include "accounts/role_guards.h"
#include "web/auth.h"
#include "web/request_context.h"

namespace orvalis {
namespace {

// The display address of a device just created or re-tokened, shown once
// by the devices page.
constexpr std::string_view kDisplayUrlKey = "rpi_url_tv";

// The session's `db_url` is passed along with the clinic of the signed-in user's record; the
// session's active clinic is not consulted here. Without a user the clinic is nullopt, not an
// empty string.
DbTarget target_of(RequestContext& ctx) {
  const User* user = ctx.current_user();
  return DbTarget::for_request(ctx.session().get_string("db_url"),
                               user ? std::optional<std::string>(user->clinica_id) : std::nullopt);
}

// Only collects the fields and checks none of them; create and edit share it, so a field added to
// either form is read here.
DeviceForm read_form(RequestContext& ctx) {
  const FormData& f = ctx.form();
  DeviceForm form;
  form.nombre = f.get("nombre");
  form.nombre_visible = f.get("nombre_visible");
  // Assigned only when the field was posted, so a form without a clinic field can be told from one
  // that sent it empty.
  if (f.has("clinica_id")) form.clinica_id = f.get("clinica_id");
  form.medico_asignado = f.get("medico_asignado");
  form.token = f.get("token");
  form.vpn_ip = f.get("vpn_ip");
  form.ssh_user = f.get("ssh_user");
  form.ssh_pass = f.get("ssh_pass");
  // Only the presence of this field counts, not its value, as with a checkbox. It travels beside
  // `ssh_pass` so that a password left blank and a request to remove the stored one remain
  // distinct.
  form.borrar_ssh_pass = f.has("borrar_ssh_pass");
  return form;
}

// Flashes the outcome, keeps the display address for the devices page and
// redirects: to the devices page when the form came from it, else to the
// administration dashboard.
void finish(RequestContext& ctx, const DeviceOutcome& outcome) {
  for (const FlashNote& note : outcome.flashes) ctx.flash(note.message, note.category);
  // Without a new address, one stored earlier is left alone. When the redirect goes to the
  // dashboard, the address waits in the session until the devices page is opened.
  if (outcome.display_url) ctx.session().set(kDisplayUrlKey, *outcome.display_url);
  // `volver` is read from the posted form, so each form on the devices page has to send it with
  // the value "rpis" to return there, delete and restart included.
  ctx.redirect_to(ctx.form().get("volver") == "rpis" ? "admin.admin_rpis"
                                                     : "admin.admin_dashboard");
}

// The page's rows: what the table and the edit dialog show, never the SSH
// password (only whether one is stored).
nlohmann::json device_rows(RequestContext& ctx, const std::vector<Rpi>& rpis,
                           const std::map<std::string, std::string>& clinicas,
                           const std::map<std::string, std::string>& medicos) {
  nlohmann::json rows = nlohmann::json::array();
  for (const Rpi& d : rpis) {
    const std::string medico = d.medico_asignado.value_or("");
    // Both lookups may fail, for example for a clinic or doctor that is no longer listed. The row
    // then shows the raw id or user name instead of a blank; a device without a doctor gives an
    // empty text.
    const auto clinica = clinicas.find(d.clinica_id);
    const auto nombre_medico = medicos.find(medico);
    // Edit and delete addresses carry the numeric id, while restart, ping and info carry the
    // device token, matching the parameters of the routes registered below.
    rows.push_back({
        {"id", d.id},
        {"nombre", d.nombre},
        {"nombre_visible", d.nombre_visible.value_or(d.nombre)},
        {"token", d.token},
        {"clinica_id", d.clinica_id},
        {"clinica_nombre", clinica != clinicas.end() ? clinica->second : d.clinica_id},
        {"medico_asignado", medico},
        {"medico_nombre", nombre_medico != medicos.end() ? nombre_medico->second : medico},
        {"vpn_ip", d.vpn_ip.value_or("")},
        {"tiene_vpn_ip", d.vpn_ip && !d.vpn_ip->empty()},
        {"ssh_user", d.ssh_user.value_or("")},
        {"tiene_ssh_pass", d.ssh_pass && !d.ssh_pass->empty()},
        {"fecha_registro", d.fecha_registro.value_or("")},
        {"url_eliminar", ctx.url_for("admin.eliminar_rpi", {{"rpi_id", std::to_string(d.id)}})},
        {"url_editar", ctx.url_for("admin.editar_rpi", {{"rpi_id", std::to_string(d.id)}})},
        {"url_reboot", ctx.url_for("admin.reboot_rpi", {{"token", d.token}})},
        {"url_ping", ctx.url_for("admin.ping_rpi", {{"token", d.token}})},
        {"url_info", ctx.url_for("admin.info_rpi", {{"token", d.token}})},
    });
  }
  return rows;
}

}  // namespace

void register_admin_rpis_routes(RouteGroup& group, AppServices& services) {
  // The handlers capture this reference, which names an object owned by `services`, so it stays
  // valid for as long as `services` does.
  const DeviceAdministration& admin = services.device_administration;

  group.get("/rpis", "admin_rpis", admin_required([&services](RequestContext& ctx) {
              // One target serves the three lists below, so the clinic and doctor names come from
              // the same place as the devices that refer to them.
              const DbTarget target = target_of(ctx);
              const std::vector<Rpi> rpis = services.devices.listar_rpis(std::nullopt, target);
              nlohmann::json clinicas = nlohmann::json::array();
              std::map<std::string, std::string> clinica_nombres;
              for (const Clinica& c : services.auth_service.listar_clinicas(target)) {
                // Each clinic is kept twice: in the map, for finding a name by id in device_rows,
                // and in the array, which goes to the template in listing order. The doctors below
                // are handled the same way.
                clinica_nombres[c.id] = c.nombre;
                clinicas.push_back({{"id", c.id}, {"nombre", c.nombre}});
              }
              nlohmann::json medicos = nlohmann::json::array();
              std::map<std::string, std::string> medico_nombres;
              for (const MedicoLocal& m : services.auth_service.listar_medicos(target)) {
                medico_nombres[m.username] = m.display_name;
                medicos.push_back({{"username", m.username}, {"display_name", m.display_name}});
              }
              nlohmann::json page = {
                  {"titulo", "Dispositivos"},
                  {"rpis", device_rows(ctx, rpis, clinica_nombres, medico_nombres)},
                  {"hay_rpis", !rpis.empty()},
                  {"todas_clinicas", clinicas},
                  {"medicos", medicos},
                  {"url_crear", ctx.url_for("admin.crear_rpi")},
              };
              // get_string returns its own optional, so the address is copied into the page before
              // the key is erased; reloading the page no longer shows it.
              if (auto url = ctx.session().get_string(kDisplayUrlKey)) {
                page["url_tv_nueva"] = *url;
                ctx.session().erase(kDisplayUrlKey);
              }
              ctx.render("admin/admin_rpis.html", page);
            }));

  group.post("/rpis/crear", "crear_rpi", admin_required([&admin](RequestContext& ctx) {
               finish(ctx, admin.crear(read_form(ctx), target_of(ctx)));
             }));

  group.post("/rpis/<int:rpi_id>/eliminar", "eliminar_rpi",
             admin_required([&admin](RequestContext& ctx) {
               finish(ctx, admin.eliminar(ctx.param_int("rpi_id"), target_of(ctx)));
             }));

  group.post("/rpis/<int:rpi_id>/editar", "editar_rpi",
             admin_required([&admin](RequestContext& ctx) {
               // The id comes from the path and not from the form, so the posted fields cannot
               // redirect the edit to another device.
               finish(ctx, admin.editar(ctx.param_int("rpi_id"), read_form(ctx), target_of(ctx)));
             }));

  group.post("/rpis/<token>/reboot", "reboot_rpi", admin_required([&admin](RequestContext& ctx) {
               finish(ctx, admin.reiniciar(ctx.param("token"), target_of(ctx)));
             }));

  group.get("/rpis/<token>/ping", "ping_rpi", admin_required([&admin](RequestContext& ctx) {
              // An unreachable device is a normal answer here: "offline" is sent in the body, with
              // no error status set.
              const bool online = admin.en_linea(ctx.param("token"), target_of(ctx));
              ctx.json({{"status", online ? "online" : "offline"}});
            }));

  group.get("/rpis/<token>/info", "info_rpi", admin_required([&admin](RequestContext& ctx) {
              const DeviceStatusReply reply = admin.estado(ctx.param("token"), target_of(ctx));
              // The status chosen by the service is passed on with the body, so a caller has to
              // look at both.
              ctx.json(reply.body, reply.status);
            }));

  // Called by the devices while they are installed: no session, no guard;
  // the device token is the credential.
  group.post("/api/rpi/join_vpn", "auto_join_vpn", [&services](RequestContext& ctx) {
    const std::optional<nlohmann::json> body = ctx.json_body();
    // Only a body that could not be read as JSON is refused here, with 400. Checking its contents,
    // the token included, is left to the enrolment service, which also picks the reply's status.
    if (!body) {
      ctx.json({{"error", "Invalid JSON"}}, 400);
      return;
    }
    const EnrolmentReply reply = services.vpn_enrolment.auto_join_vpn(*body);
    ctx.json(reply.body, reply.status);
  });
}

}  // namespace orvalis
