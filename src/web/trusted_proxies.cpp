/*
 * Turns a comma-separated list of IP addresses into 16-byte values once, then tells whether a
 * given address is among them; both sides go through parse_address, so they compare in one form.
 */
#include "web/trusted_proxies.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "web/http_util.h"

namespace orvalis {
namespace {

std::optional<std::array<unsigned char, 16>> parse_address(std::string_view text) {
  const std::string s(trim(text));
  std::array<unsigned char, 16> out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

}  // namespace

TrustedProxies::TrustedProxies(std::string_view list) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Blank entries, as from a trailing comma, are skipped.
    if (entry.empty()) continue;
    const auto address = parse_address(entry);
    if (!address) {
      throw std::invalid_argument("TRUSTED_PROXIES: \"" + std::string(entry) +
                                  "\" no es una dirección IP");
    }
    addresses_.push_back(*address);
  }
}

bool TrustedProxies::contains(std::string_view address) const {
  const auto parsed = parse_address(address);
  // Text that does not parse is simply not contained.
  return parsed && std::find(addresses_.begin(), addresses_.end(), *parsed) != addresses_.end();
}

}  // namespace orvalis
