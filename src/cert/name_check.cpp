/*
 * Decides whether names resolve to this host and to nowhere else, and words the reason when one
 * does not. hostAddresses yields a list of the kind namesNotReady compares against as `own`, and
 * both ask the AddressLookup they are given, keeping nothing between calls.
 */
#include "cert/name_check.h"

#include <algorithm>

namespace ingress {
namespace {

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& item : list) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> hostAddresses(AddressLookup& lookup,
                                               const std::vector<std::string>& publicAddresses) {
  if (!publicAddresses.empty()) return publicAddresses;
  return lookup.interfaceAddresses();
}

std::optional<std::string> namesNotReady(AddressLookup& lookup,
                                         const std::vector<std::string>& names,
                                         const std::vector<std::string>& own) {
  for (const std::string& name : names) {
    // Tested inside the loop so that the message can cite a name, and so that an empty `names`
    // gives nullopt even when `own` is empty.
    if (own.empty()) {
      return "this host has no global address to check " + name +
             " against (set NODE_PUBLIC_ADDRS)";
    }
    // Dropping only the "*" keeps the dot: "*.wild.example" is asked as
    // "tamrel-upgrade-check.wild.example". The messages below still show `name`.
    const std::string asked =
        name.starts_with("*.") ? std::string(kWildcardProbeLabel) + name.substr(1) : name;
    auto addresses = lookup.resolve(asked);
    if (!addresses) return name + " does not resolve (" + addresses.error().message() + ")";
    // The authority may validate at any of them: each must be this host's.
    const bool here = std::all_of(addresses->begin(), addresses->end(), [&](const std::string& a) {
      // Addresses are compared as text, so both lists must spell an address the same way.
      return std::find(own.begin(), own.end(), a) != own.end();
    });
    if (!here) {
      return name + " resolves to " + joined(*addresses) + ", not to this host (" + joined(own) +
             ")";
    }
  }
  return std::nullopt;
}

}  // namespace ingress
