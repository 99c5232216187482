// Names and addresses as the machine sees them: what a name resolves to (the system resolver,
// getaddrinfo) and which addresses this host's interfaces hold (getifaddrs). Features take an
// AddressLookup instead of asking the machine, so tests decide both.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ingress {

// Implementations are safe to call from many threads at once. Addresses are given in the
// canonical text of canonicalAddress ("192.0.2.1", "2001:db8::1").
class AddressLookup {
 public:
  virtual ~AddressLookup() = default;

  // Every address `name` resolves to now (its A and AAAA records, through the resolver the
  // host is configured with: /etc/hosts, DNS), without repeats, in the resolver's order.
  // Fails when it resolves to none: "<reason>" as the resolver gives it (gai_strerror, e.g.
  // "Name or service not known").
  virtual Result<std::vector<std::string>> resolve(std::string_view name) = 0;

  // The addresses of this host's interfaces that isGlobalAddress accepts, without repeats.
  // Fails with "getifaddrs: <system reason>".
  virtual Result<std::vector<std::string>> interfaceAddresses() = 0;
};

// The machine's resolver and interfaces.
AddressLookup& systemAddressLookup();

// `text` as an IPv4 or IPv6 address in its canonical form (inet_pton, then inet_ntop: IPv6 in
// lower case with "::" for the longest run of zeros), or nullopt when it is neither.
std::optional<std::string> canonicalAddress(std::string_view text);

// True when `address` (canonical) is one the internet can reach a host at: not unspecified,
// loopback (127.0.0.0/8, ::1), link-local (169.254.0.0/16, fe80::/10), multicast, private
// (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16), shared (100.64.0.0/10) or unique local
// (fc00::/7), nor an IPv4-mapped IPv6 address.
bool isGlobalAddress(std::string_view address);

}  // namespace ingress
