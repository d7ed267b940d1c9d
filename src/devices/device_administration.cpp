/*
 * Carries out the device operations of the administration pages across the account store, the
 * tenant registry and the device itself. Creating, editing and deleting write the account record
 * first and return early if that fails, so the registry changes only after the record did. An edit
 * that changes the token contacts the device before either store. Restart, ping and status leave
 * both stores alone: they look the device up through reachable and pass its address and
 * credentials to the SSH manager.
 */
#include "devices/device_administration.h"

#include <algorithm>

namespace orvalis {

namespace {

// Form fields use an empty string for "not given"; the stores take null for it.
std::optional<std::string> or_none(const std::string& value) {
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

DeviceAdministration::DeviceAdministration(const Config& config, const DeviceRecords& records,
                                           TenantRegistry& registry, const RPiManager& rpi_manager)
    : config_(config), records_(records), registry_(registry), rpi_manager_(rpi_manager) {}

std::string DeviceAdministration::display_url(std::string_view token) const {
  return "http://" + config_.RPI_TV_BASE_HOST + "/tv/" + std::string(token);
}

// Lists the devices of all clinics and searches them by id. listar_rpis returns an empty list when
// its query fails, so nullopt can mean a database error as well as an unknown id.
std::optional<Rpi> DeviceAdministration::find_by_id(std::int64_t rpi_id,
                                                    const DbTarget& target) const {
  std::vector<Rpi> all = records_.listar_rpis(std::nullopt, target);
  const auto it =
      std::find_if(all.begin(), all.end(), [&](const Rpi& d) { return d.id == rpi_id; });
  if (it == all.end()) return std::nullopt;
  return std::move(*it);
}

// Callers dereference vpn_ip without testing it, so a device whose address is null or empty must
// be turned away here.
std::optional<Rpi> DeviceAdministration::reachable(std::string_view token,
                                                   const DbTarget& target) const {
  std::optional<Rpi> device = records_.get_rpi_by_token(token, target);
  if (!device || !device->vpn_ip || device->vpn_ip->empty()) return std::nullopt;
  return device;
}

DeviceOutcome DeviceAdministration::crear(const DeviceForm& form, const DbTarget& target) const {
  if (form.nombre.empty()) return {{{"El nombre del dispositivo es obligatorio", "danger"}}, {}};
  const std::string clinica_id = form.clinica_id.empty() ? "default" : form.clinica_id;
  // The record comes first because this call generates the token that keys the registry entry.
  // created.value holds that token on success and the error text on failure.
  const RpiCreation created = records_.crear_rpi(
      form.nombre, clinica_id, or_none(form.medico_asignado), or_none(form.vpn_ip),
      or_none(form.ssh_user), or_none(form.ssh_pass), target);
  if (!created.success) {
    return {{{"Error al crear el dispositivo: " + created.value, "danger"}}, {}};
  }
  // A new device has no separate visible name yet, so nombre fills both name arguments, as it does
  // in the record.
  registry_.guardar_rpi(created.value, clinica_id, form.nombre, form.nombre,
                        or_none(form.medico_asignado), target.session_db_url);
  return {{{"Dispositivo \"" + form.nombre + "\" registrado correctamente. Token generado.",
            "success"}},
          display_url(created.value)};
}

DeviceOutcome DeviceAdministration::eliminar(std::int64_t rpi_id, const DbTarget& target) const {
  // Read before the deletion: the token and address needed for the registry and host key clean-up
  // are gone with the row.
  const std::optional<Rpi> device = find_by_id(rpi_id, target);
  if (!records_.eliminar_rpi(rpi_id, target)) {
    return {{{"Error al eliminar el dispositivo", "danger"}}, {}};
  }
  if (device) {
    // Its addresses may go to another device: that one's key is its own.
    const std::optional<RpiRegistryEntry> entry = registry_.obtener_rpi(device->token);
    // The registry entry and the record can hold different VPN addresses, so the host key is
    // forgotten for each. The entry has to be read before eliminar_rpi removes it below.
    if (entry && entry->vpn_ip) rpi_manager_.olvidar_clave_host(*entry->vpn_ip);
    if (device->vpn_ip && !device->vpn_ip->empty())
      rpi_manager_.olvidar_clave_host(*device->vpn_ip);
    registry_.eliminar_rpi(device->token);
  }
  return {{{"Dispositivo eliminado correctamente", "success"}}, {}};
}

DeviceOutcome DeviceAdministration::editar(std::int64_t rpi_id, const DeviceForm& form,
                                           const DbTarget& target) const {
  if (form.nombre.empty() || form.nombre_visible.empty()) {
    return {{{"Ambos nombres son obligatorios", "danger"}}, {}};
  }
  const std::optional<Rpi> device = find_by_id(rpi_id, target);
  if (!device) return {{{"Dispositivo no encontrado", "danger"}}, {}};

  std::optional<std::string> ssh_pass = or_none(form.ssh_pass);
  // The update overwrites the stored password even with null, so keeping it means passing it back.
  // A typed password wins, an empty field keeps the stored one, and an empty field with
  // borrar_ssh_pass set leaves null, which erases it.
  if (!ssh_pass && !form.borrar_ssh_pass) ssh_pass = device->ssh_pass;

  DeviceOutcome outcome;
  std::string final_token = device->token;
  if (!form.token.empty() && form.token != device->token) {
    // Pushed before anything is stored; an unreachable device does not
    // stop the change, the warning says it must be set by hand.
    if (!form.vpn_ip.empty()) {
      // Uses the address, user and password being saved, not the former ones, so a corrected
      // address or credential already applies to this push.
      const DeviceCommandResult pushed = rpi_manager_.update_token(
          form.vpn_ip, form.token, or_none(form.ssh_user), ssh_pass, config_.RPI_TV_BASE_HOST);
      if (pushed.success) {
        outcome.flashes.push_back(
            {"Token actualizado en la TV y reiniciando. " + pushed.message, "info"});
      } else {
        outcome.flashes.push_back(
            {"Error al conectar con la TV para cambiar el token: " + pushed.message, "warning"});
      }
    } else {
      outcome.flashes.push_back(
          {"No hay IP asignada. Token actualizado en BD, deberá configurarse manualmente en la TV.",
           "info"});
    }
    final_token = form.token;
  }

  // When the update is refused, the registry stays as it was and the notes about the push are
  // still returned ahead of the error.
  if (!records_.actualizar_rpi_nombre(
          rpi_id, form.nombre, form.nombre_visible, or_none(form.medico_asignado), final_token,
          or_none(form.vpn_ip), or_none(form.ssh_user), ssh_pass, target)) {
    outcome.flashes.push_back({"Error al actualizar el dispositivo", "danger"});
    return outcome;
  }
  // The former entry is read only for a changed token, and before the registry is written, because
  // its connection string and VPN address are carried over to the new entry.
  const bool retokened = final_token != device->token;
  const std::optional<RpiRegistryEntry> former =
      retokened ? registry_.obtener_rpi(device->token) : std::nullopt;
  // Without a connection string in the session, a moved entry keeps the
  // one the former entry had (an entry under the same token keeps its own).
  std::optional<std::string> dsn = target.session_db_url;
  if ((!dsn || dsn->empty()) && former) dsn = former->dsn;
  // The clinic comes from the stored record, since the edit form does not set it.
  registry_.guardar_rpi(final_token, device->clinica_id, form.nombre, form.nombre_visible,
                        or_none(form.medico_asignado), dsn);
  if (retokened) {
    // The device keeps its VPN address under the new token; the former
    // token stops opening anything.
    if (former && former->vpn_ip) registry_.actualizar_vpn_ip(final_token, former->vpn_ip);
    // Removed last: a registry error in the steps above leaves this function by exception with the
    // former entry still in place.
    registry_.eliminar_rpi(device->token);
    outcome.display_url = display_url(final_token);
  }
  outcome.flashes.push_back({"Dispositivo actualizado correctamente", "success"});
  return outcome;
}

DeviceOutcome DeviceAdministration::reiniciar(std::string_view token,
                                              const DbTarget& target) const {
  const std::optional<Rpi> device = reachable(token, target);
  if (!device) return {{{"Dispositivo no encontrado o sin VPN IP", "danger"}}, {}};
  const DeviceCommandResult result =
      rpi_manager_.reboot(*device->vpn_ip, device->ssh_user, device->ssh_pass);
  return {{{result.message, result.success ? "success" : "danger"}}, {}};
}

// The && matters: ping runs only once reachable has returned a device with an address. A failed
// lookup query also gives false.
bool DeviceAdministration::en_linea(std::string_view token, const DbTarget& target) const {
  const std::optional<Rpi> device = reachable(token, target);
  return device && rpi_manager_.ping(*device->vpn_ip, device->ssh_user, device->ssh_pass);
}

DeviceStatusReply DeviceAdministration::estado(std::string_view token,
                                               const DbTarget& target) const {
  const std::optional<Rpi> device = reachable(token, target);
  if (!device) {
    return {404, {{"status", "error"}, {"message", "Dispositivo no encontrado o sin VPN IP"}}};
  }
  const DeviceInfo info =
      rpi_manager_.get_info(*device->vpn_ip, device->ssh_user, device->ssh_pass);
  const nlohmann::json data = {{"uptime", info.uptime}, {"logs", info.logs}};
  // A failed query of the device still sends whatever uptime and logs were filled in, under
  // "data"; only the 404 answer carries a "message".
  if (!info.success) return {500, {{"status", "error"}, {"data", data}}};
  return {200, {{"status", "success"}, {"data", data}}};
}

}  // namespace orvalis
