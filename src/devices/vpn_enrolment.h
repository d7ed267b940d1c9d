// The VPN self-enrolment of a display device (`admin.auto_join_vpn`): the
// device sends its token and WireGuard public key and receives an address
// of the pool 10.8.0.50-10.8.0.249, the server's public key and endpoint.
//
// The address is chosen and recorded in one registry transaction (two
// enrolments at the same moment never get one address); the peer is then
// added to the interface `wg0` of this machine with `wg set` and saved
// with `wg-quick save`, each run directly with a 10-second limit. When they
// fail the reservation is undone, so nothing stays recorded.
//
// Replies, in the order they are tested:
//   400 "Missing token or pubkey"  token or pubkey missing, empty or not text
//   400 "Invalid pubkey format"    not 43 Base64 characters and "="
//   403 "Invalid token"            no registry entry has the token
//   503 "No quedan direcciones VPN libres"  every pool address is recorded
//   500 "Error configurando VPN: {e}"  a tool failed, timed out or is missing
//   200 {vpn_ip, server_pubkey, endpoint}
// When the entry has a clinic connection string, the address is also
// written into that clinic's `rpis` row; a failure there is logged ("No se
// pudo reflejar vpn_ip en la DB de la clínica: {e}") and does not change the
// reply. A host key recorded for the assigned address (a former device's)
// is cleared. Registry errors are thrown (DbError): the request ends with 500.
//
// Thread safety: one instance serves every request thread; it holds no
// mutable state. Everything passed to the constructor must outlive it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "data/tenant_registry.h"
#include "devices/rpi_manager.h"
#include "shell/config.h"
#include "shell/logger.h"

namespace orvalis {

struct EnrolmentReply {
  int status = 200;
  nlohmann::json body;
};

inline constexpr int kVpnPoolFirst = 50;  // 10.8.0.50
inline constexpr int kVpnPoolLast = 249;  // 10.8.0.249

class VpnEnrolment {
 public:
  VpnEnrolment(const Config& config, TenantRegistry& registry, const RPiManager& rpi_manager,
               Logger& log);
  VpnEnrolment(const VpnEnrolment&) = delete;
  VpnEnrolment& operator=(const VpnEnrolment&) = delete;

  // `request` is the request's JSON body (null counts as an empty object).
  EnrolmentReply auto_join_vpn(const nlohmann::json& request) const;

  // True for exactly 44 characters: 43 of A-Z a-z 0-9 + / and then "=".
  static bool is_wireguard_pubkey(std::string_view key);
  // The first pool address, in ascending order, that `taken` lacks.
  static std::optional<std::string> first_free_address(const std::vector<std::string>& taken);

 private:
  // Empty when both commands succeeded, else the failure's description.
  std::optional<std::string> configure_peer(const std::string& pubkey,
                                            const std::string& address) const;
  void mirror_into_clinic(const std::string& dsn, const std::string& token,
                          const std::string& address) const;

  const Config& config_;
  TenantRegistry& registry_;
  const RPiManager& rpi_manager_;
  Logger& log_;
};

}  // namespace orvalis
