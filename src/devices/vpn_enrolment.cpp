/*
 * Gives a display device an address in the VPN and makes this machine accept it as a peer.
 * auto_join_vpn checks the request before it changes anything, then has the registry reserve an
 * address, with first_free_address as the rule for choosing one. configure_peer then applies the
 * key and address to the interface, and a failure there hands the reservation back. The clinic's
 * own database is updated last, because that copy is secondary and must not decide the reply.
 */
#include "devices/vpn_enrolment.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <vector>

#include "data/db_backend.h"
#include "devices/local_command.h"
#include "shell/text_util.h"

namespace orvalis {

namespace {

// Applies to each command separately, so the two commands of configure_peer can together hold a
// request for about 20 seconds.
constexpr std::chrono::seconds kToolLimit{10};
constexpr std::string_view kInterface = "wg0";

using nlohmann::json;

EnrolmentReply error_reply(int status, std::string message) {
  return {status, json{{"error", std::move(message)}}};
}

// The member's text, or empty when it is absent or not text.
std::string text_member(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Joins the arguments with spaces for error messages only. The command itself is run from the
// vector, so no quoting is needed here.
std::string command_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}

}  // namespace

VpnEnrolment::VpnEnrolment(const Config& config, TenantRegistry& registry,
                           const RPiManager& rpi_manager, Logger& log)
    : config_(config), registry_(registry), rpi_manager_(rpi_manager), log_(log) {}

bool VpnEnrolment::is_wireguard_pubkey(std::string_view key) {
  // A WireGuard key is 32 bytes, which Base64 writes as 43 characters and one "=". The length is
  // tested first, so back() is not reached on an empty string.
  if (key.size() != 44 || key.back() != '=') return false;
  return std::all_of(key.begin(), key.end() - 1, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

// With .50, .51 and .53 taken the result is 10.8.0.52. Entries outside the pool match no candidate
// and so have no effect; nullopt means that all 200 addresses are in use.
std::optional<std::string> VpnEnrolment::first_free_address(const std::vector<std::string>& taken) {
  const std::unordered_set<std::string> used(taken.begin(), taken.end());
  for (int host = kVpnPoolFirst; host <= kVpnPoolLast; ++host) {
    std::string candidate = "10.8.0." + std::to_string(host);
    if (!used.contains(candidate)) return candidate;
  }
  return std::nullopt;
}

EnrolmentReply VpnEnrolment::auto_join_vpn(const json& request) const {
  // A body that is null, an array or a plain value becomes an empty object, so it ends in the 400
  // reply for missing members.
  const json body = request.is_object() ? request : json::object();
  const std::string token = text_member(body, "token");
  const std::string pubkey = text_member(body, "pubkey");
  if (token.empty() || pubkey.empty()) return error_reply(400, "Missing token or pubkey");
  if (!is_wireguard_pubkey(pubkey)) return error_reply(400, "Invalid pubkey format");
  const std::optional<RpiRegistryEntry> entry = registry_.obtener_rpi(token);
  if (!entry) return error_reply(403, "Invalid token");

  const VpnReservation reservation = registry_.reservar_vpn_ip(token, &first_free_address);
  switch (reservation.outcome) {
    case VpnReservation::Outcome::kNoEntry:  // deleted since it was looked up
      return error_reply(403, "Invalid token");
    case VpnReservation::Outcome::kExhausted:
      return error_reply(503, "No quedan direcciones VPN libres");
    case VpnReservation::Outcome::kReserved:
      break;
  }
  // The peer can be set up only once its address is known, so the reservation comes first and has
  // to be returned here, with its former state, before the 500 reply.
  if (const auto failure = configure_peer(pubkey, reservation.vpn_ip)) {
    registry_.devolver_vpn_ip(token, reservation.vpn_ip, reservation.former);
    return error_reply(500, "Error configurando VPN: " + *failure);
  }
  if (entry->dsn && !entry->dsn->empty())
    mirror_into_clinic(*entry->dsn, token, reservation.vpn_ip);
  return {200, json{{"vpn_ip", reservation.vpn_ip},
                    {"server_pubkey", config_.WIREGUARD_SERVER_PUBKEY},
                    {"endpoint", config_.WIREGUARD_ENDPOINT}}};
}

std::optional<std::string> VpnEnrolment::configure_peer(const std::string& pubkey,
                                                        const std::string& address) const {
  // The order matters: wg-quick save writes out the interface's running state, so the peer must
  // already have been added by wg set. The /32 limits the peer to its single address.
  const std::vector<std::vector<std::string>> commands = {
      {"wg", "set", std::string(kInterface), "peer", pubkey, "allowed-ips", address + "/32"},
      {"wg-quick", "save", std::string(kInterface)},
  };
  // The first command that fails ends the loop, so a peer that could not be added is not followed
  // by a save.
  for (const auto& argv : commands) {
    const CommandOutcome outcome = run_local_command(argv, kToolLimit);
    switch (outcome.kind) {
      case CommandOutcome::Kind::kNotFound:
        return "no se encontró el programa '" + argv[0] + "' (paquete wireguard-tools)";
      case CommandOutcome::Kind::kTimedOut:
        return "'" + command_text(argv) + "' no terminó en " + std::to_string(kToolLimit.count()) +
               " segundos";
      case CommandOutcome::Kind::kExited:
        if (outcome.exit_status != 0) {
          std::string text = "'" + command_text(argv) + "' terminó con el estado " +
                             std::to_string(outcome.exit_status);
          const std::string said = strip(outcome.output);
          if (!said.empty()) text += ": " + said;
          return text;
        }
        break;
    }
  }
  return std::nullopt;
}

void VpnEnrolment::mirror_into_clinic(const std::string& dsn, const std::string& token,
                                      const std::string& address) const {
  // The peer is active and the registry holds the address by now, so an exception here is logged
  // instead of failing an enrolment that has already worked.
  try {
    get_postgresql_connection(dsn, [&](CompatConnection& conn) {
      conn.execute("UPDATE rpis SET vpn_ip = ? WHERE token = ?", {address, token});
    });
  } catch (const std::exception& e) {
    log_.line("No se pudo reflejar vpn_ip en la DB de la clínica: ", e.what());
  }
}

}  // namespace orvalis
