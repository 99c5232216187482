/*
 * Checks the address rules against a fixed table, then the real lookup against the machine running
 * the test. The table feeds canonicalAddress first and passes its expected result on to
 * isGlobalAddress. The machine test relies only on what holds on ordinary hosts, so it needs a
 * working localhost entry but no particular interface.
 */
#include "core/address_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace ingress {
namespace {

TEST(AddressLookupTest, CanonicalAddressesAndWhichAreGlobal) {
  struct Case {
    std::string text;
    std::optional<std::string> canonical;  // nullopt: not an address
    bool global = false;
  };
  const Case cases[] = {
      {"192.0.2.2", "192.0.2.2", true},
      {"203.0.113.7", "203.0.113.7", true},
      {"2001:DB8:0:0::1", "2001:db8::1", true},
      {"2a00:1450:4001::200e", "2a00:1450:4001::200e", true},
      {"10.1.2.3", "10.1.2.3", false},
      {"172.16.0.1", "172.16.0.1", false},
      {"172.32.0.1", "172.32.0.1", true},
      {"192.168.1.1", "192.168.1.1", false},
      {"100.64.0.1", "100.64.0.1", false},
      {"100.128.0.1", "100.128.0.1", true},
      {"127.0.0.1", "127.0.0.1", false},
      {"169.254.10.1", "169.254.10.1", false},
      {"0.0.0.0", "0.0.0.0", false},
      {"224.0.0.1", "224.0.0.1", false},
      {"255.255.255.255", "255.255.255.255", false},
      {"::1", "::1", false},
      {"::", "::", false},
      {"fe80::fc:ff:fe00:1", "fe80::fc:ff:fe00:1", false},
      {"fd00::2", "fd00::2", false},
      {"ff02::1", "ff02::1", false},
      {"::ffff:192.0.2.2", "::ffff:192.0.2.2", false},
      {"192.0.2", std::nullopt},
      {"192.0.2.256", std::nullopt},
      {" 192.0.2.2", std::nullopt},
      {"example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(canonicalAddress(c.text), c.canonical);
    // Rows without a canonical form stop here, because isGlobalAddress is specified for canonical
    // text.
    if (c.canonical) {
      EXPECT_EQ(isGlobalAddress(*c.canonical), c.global);
    }
  }
}

TEST(AddressLookupTest, TheMachineResolvesAndListsItsGlobalAddressesOnly) {
  AddressLookup& machine = systemAddressLookup();
  auto local = machine.resolve("localhost");
  // Fatal on failure, since the lines below dereference the result.
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_TRUE(std::find(local->begin(), local->end(), "127.0.0.1") != local->end() ||
              std::find(local->begin(), local->end(), "::1") != local->end());
  // The top-level domain "invalid" is reserved, so no resolver should know the name.
  EXPECT_FALSE(machine.resolve("no-such-name.invalid"));

  auto own = machine.interfaceAddresses();
  ASSERT_TRUE(own) << own.error().message();
  // A host with private addresses only gives an empty list, and the loop then passes without
  // checking anything.
  for (const std::string& address : *own) {
    EXPECT_TRUE(isGlobalAddress(address)) << address;
    EXPECT_EQ(canonicalAddress(address), address);
  }
}

}  // namespace
}  // namespace ingress
