// The check made before certbot is asked for a waiting site's certificate: does every name
// resolve to this host? A name that does not would fail the authority's validation and spend
// its failure budget; a look-up costs nothing there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/address_lookup.h"

namespace ingress {

// A wildcard name ("*.example.com") cannot be looked up itself; this label stands in for its
// "*" ("tamrel-upgrade-check.example.com"), which the wildcard's own DNS record answers.
inline constexpr std::string_view kWildcardProbeLabel = "tamrel-upgrade-check";

// This host's addresses as the certificate authority reaches it: `publicAddresses` when given
// (NODE_PUBLIC_ADDRS, behind NAT), else its interfaces' global addresses. Fails with
// lookup.interfaceAddresses()'s error.
Result<std::vector<std::string>> hostAddresses(AddressLookup& lookup,
                                               const std::vector<std::string>& publicAddresses);

// nullopt when every one of `names` resolves, and only to addresses in `own`; else why not,
// for the first name that does not, e.g.
//   "a.example does not resolve (Name or service not known)"
//   "a.example resolves to 198.51.100.7, not to this host (192.0.2.2)"
//   "this host has no global address to check a.example against (set NODE_PUBLIC_ADDRS)"
// Names are looked up in order and the check stops at the first that fails.
std::optional<std::string> namesNotReady(AddressLookup& lookup,
                                         const std::vector<std::string>& names,
                                         const std::vector<std::string>& own);

}  // namespace ingress
