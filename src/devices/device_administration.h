// The administration of display devices: each device lives in two places,
// its record in the account store (DeviceRecords: names, clinic, doctor,
// SSH credentials) and its entry in the tenant registry (what the
// session-less display routes and the enrolment read). These operations
// keep both together and drive the device over SSH (RPiManager).
//
// Outcomes are flash messages (text and category) for the page, in the
// order they were produced. Errors of the tenant registry are not caught
// (DbError): the request ends with a server error.
//
// Thread safety: one instance serves every request thread; it holds no
// mutable state. Everything passed to the constructor must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/db_target.h"
#include "data/tenant_registry.h"
#include "devices/device_records.h"
#include "devices/rpi_manager.h"
#include "shell/config.h"

namespace orvalis {

struct FlashNote {
  std::string message;
  std::string category;  // success, info, warning, danger
};

struct DeviceOutcome {
  std::vector<FlashNote> flashes;
  // After a creation or a token change: the address the device must open
  // (http://RPI_TV_BASE_HOST/tv/<token>), to be shown once.
  std::optional<std::string> display_url;
};

// The fields of the create and edit forms, already trimmed. Empty
// medico_asignado, vpn_ip, ssh_user and ssh_pass count as none.
struct DeviceForm {
  std::string nombre;
  std::string nombre_visible;          // edit only
  std::string clinica_id = "default";  // create only
  std::string medico_asignado;
  std::string token;  // edit only: the token wanted, empty to keep it
  std::string vpn_ip;
  std::string ssh_user;
  std::string ssh_pass;
  // Edit only. The stored SSH password never goes back to the page, so an
  // empty password field keeps it; this erases it instead.
  bool borrar_ssh_pass = false;
};

// admin.info_rpi's answer: HTTP status and JSON body.
struct DeviceStatusReply {
  int status = 200;
  nlohmann::json body;
};

class DeviceAdministration {
 public:
  DeviceAdministration(const Config& config, const DeviceRecords& records, TenantRegistry& registry,
                       const RPiManager& rpi_manager);
  DeviceAdministration(const DeviceAdministration&) = delete;
  DeviceAdministration& operator=(const DeviceAdministration&) = delete;

  // `target` routes the account store (its session_db_url is also the
  // connection string recorded in the registry entry).

  // Record and registry entry of a new device (nombre required).
  DeviceOutcome crear(const DeviceForm& form, const DbTarget& target) const;
  // Record and registry entry removed together; the token stops working.
  DeviceOutcome eliminar(std::int64_t rpi_id, const DbTarget& target) const;
  // Names, doctor, address and credentials; a new token is pushed to the
  // device first (when it has an address) and the registry entry moves to
  // it with its VPN address, so the former token stops working.
  DeviceOutcome editar(std::int64_t rpi_id, const DeviceForm& form, const DbTarget& target) const;
  // Restart over SSH of the device with that token.
  DeviceOutcome reiniciar(std::string_view token, const DbTarget& target) const;
  // True when the device answers over SSH; false also for an unknown token
  // or a device without a VPN address.
  bool en_linea(std::string_view token, const DbTarget& target) const;
  // Uptime and recent log of the device.
  DeviceStatusReply estado(std::string_view token, const DbTarget& target) const;

  // "http://{RPI_TV_BASE_HOST}/tv/{token}".
  std::string display_url(std::string_view token) const;

 private:
  std::optional<Rpi> find_by_id(std::int64_t rpi_id, const DbTarget& target) const;
  // The device of the token when it has a VPN address.
  std::optional<Rpi> reachable(std::string_view token, const DbTarget& target) const;

  const Config& config_;
  const DeviceRecords& records_;
  TenantRegistry& registry_;
  const RPiManager& rpi_manager_;
};

}  // namespace orvalis
