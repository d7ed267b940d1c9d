// Fuzzes the VPN enrolment's request body, read as the route reads it:
// any bytes give one of the fixed replies, in the order the replies are
// tested (missing fields, malformed key, unknown token), and a genuine
// request for the one registered device gets a pool address that the
// registry then records. Stand-ins for `wg` and `wg-quick` that succeed are
// first on PATH; a 500 would mean a tool was reached with a key the check
// should have refused or a failure of our own.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "devices/vpn_enrolment.h"

namespace {

using namespace orvalis;
using nlohmann::json;

constexpr const char* kToken = "tok-fuzz";

struct Enrolment {
  Enrolment() {
    char pattern[] = "/tmp/orvalis-fuzz-enrolment-XXXXXX";
    dir = ::mkdtemp(pattern);
    std::filesystem::create_directories(dir / "bin");
    for (const char* tool : {"wg", "wg-quick"}) {
      std::ofstream(dir / "bin" / tool) << "#!/bin/sh\nexit 0\n";
      ::chmod((dir / "bin" / tool).c_str(), 0755);
    }
    const char* path = std::getenv("PATH");
    ::setenv("PATH", ((dir / "bin").string() + ":" + (path ? path : "")).c_str(), 1);
    config.DATA_DIR = dir;
    config.DATABASE_BACKEND = "sqlite";
    config.WIREGUARD_SERVER_PUBKEY = "U2VydmVyS2V5U2VydmVyS2V5U2VydmVyS2V5U2VydmU=";
    config.WIREGUARD_ENDPOINT = "vpn.clinica.test:51820";
    sealer = std::make_unique<SecretSealer>("", dir);
    registry = std::make_unique<TenantRegistry>(config, *sealer);
    registry->guardar_rpi(kToken, "default", "TV 1");
    logger = std::make_unique<Logger>(log);
    rpi = std::make_unique<RPiManager>(config, *logger);
    enrolment = std::make_unique<VpnEnrolment>(config, *registry, *rpi, *logger);
  }

  std::filesystem::path dir;
  Config config;
  std::unique_ptr<SecretSealer> sealer;
  std::unique_ptr<TenantRegistry> registry;
  std::ostringstream log;
  std::unique_ptr<Logger> logger;
  std::unique_ptr<RPiManager> rpi;
  std::unique_ptr<VpnEnrolment> enrolment;
};

Enrolment& fixture() {
  static Enrolment* e = [] {
    auto* made = new Enrolment;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(fixture().dir, ec);
    });
    return made;
  }();
  return *e;
}

std::string member(const json& body, const char* name) {
  if (!body.is_object()) return {};
  const auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void expect(const EnrolmentReply& reply, int status, const char* error) {
  if (reply.status != status || reply.body != json({{"error", error}})) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Enrolment& f = fixture();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // As the route: a body that is no JSON is answered before the enrolment.
  const json body = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return 0;

  const EnrolmentReply reply = f.enrolment->auto_join_vpn(body);
  const std::string token = member(body, "token");
  const std::string pubkey = member(body, "pubkey");
  if (token.empty() || pubkey.empty()) return expect(reply, 400, "Missing token or pubkey"), 0;
  if (!VpnEnrolment::is_wireguard_pubkey(pubkey)) {
    return expect(reply, 400, "Invalid pubkey format"), 0;
  }
  if (token != kToken) return expect(reply, 403, "Invalid token"), 0;

  if (reply.status != 200) std::abort();
  const std::string ip = reply.body.at("vpn_ip").get<std::string>();
  if (!ip.starts_with("10.8.0.")) std::abort();
  const int host = std::stoi(ip.substr(7));
  if (host < kVpnPoolFirst || host > kVpnPoolLast) std::abort();
  if (reply.body.at("server_pubkey") != f.config.WIREGUARD_SERVER_PUBKEY) std::abort();
  const auto entry = f.registry->obtener_rpi(kToken);
  if (!entry || entry->vpn_ip != ip) std::abort();
  return 0;
}
