// The proxies whose forwarded headers (X-Forwarded-For/-Proto/-Host/-Prefix)
// are believed: the setting TRUSTED_PROXIES, a comma-separated list of IP
// addresses (default "127.0.0.1,::1": the desktop window and an nginx on
// the same host). A request whose connection comes from any other address
// is taken as it arrived, its forwarded headers ignored, since any client
// can send them.
//
// Immutable after construction; safe to share between threads.
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace orvalis {

class TrustedProxies {
 public:
  // No trusted proxy.
  TrustedProxies() = default;
  // Parses `list`; blanks around entries and empty entries are ignored.
  // Throws std::invalid_argument (Spanish message naming the entry) for an
  // entry that is not an IPv4 or IPv6 address.
  explicit TrustedProxies(std::string_view list);

  // True when `address` (a peer address as the socket gives it, e.g.
  // "127.0.0.1", "::1", "::ffff:127.0.0.1") is one of the list. An address
  // that cannot be read is never trusted.
  bool contains(std::string_view address) const;
  bool empty() const { return addresses_.empty(); }

 private:
  // IPv6 form; IPv4 addresses as IPv4-mapped, so both spellings compare equal.
  std::vector<std::array<unsigned char, 16>> addresses_;
};

}  // namespace orvalis
