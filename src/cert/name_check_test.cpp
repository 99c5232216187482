/*
 * Runs namesNotReady and hostAddresses against a fake look-up whose answers each test sets, so no
 * real DNS is asked. The first test drives a table of cases through one shared fake and then
 * counts the look-ups made; the second covers where the host's own addresses come from.
 */
#include "cert/name_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_address_lookup.h"

namespace ingress {
namespace {

using test::FakeAddressLookup;

TEST(NameCheckTest, EveryNameResolvesToThisHostOnly) {
  FakeAddressLookup dns;
  dns.point("a.example", {"192.0.2.2"});
  dns.point("b.example", {"192.0.2.2", "2001:db8::2"});
  dns.point("elsewhere.example", {"198.51.100.7"});
  // One address is in `own` and the other is not, so a check satisfied by a single match would
  // wrongly pass this name.
  dns.point("partly.example", {"192.0.2.2", "2001:db8::9"});
  // Only the probe name is registered, so "*.wild.example" passes only if its "*" is replaced
  // before the look-up.
  dns.point("tamrel-upgrade-check.wild.example", {"192.0.2.2"});
  const std::vector<std::string> own{"192.0.2.2", "2001:db8::2"};
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> own;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"a.example", "b.example"}, own, std::nullopt},
      {{"a.example", "elsewhere.example", "missing.example"},
       own,
       "elsewhere.example resolves to 198.51.100.7, not to this host (192.0.2.2, 2001:db8::2)"},
      // The authority may validate at any address a name has.
      {{"partly.example"},
       own,
       "partly.example resolves to 192.0.2.2, 2001:db8::9, not to this host (192.0.2.2, "
       "2001:db8::2)"},
      {{"missing.example"}, own, "missing.example does not resolve (Name or service not known)"},
      // A wildcard is checked through a name its DNS record answers.
      {{"*.wild.example"}, own, std::nullopt},
      {{"*.other.example"}, own, "*.other.example does not resolve (Name or service not known)"},
      {{"a.example"},
       {},
       "this host has no global address to check a.example against (set NODE_PUBLIC_ADDRS)"},
  };
  // The look-ups add up over the cases: two each for the first two (missing.example is not reached
  // in the second), one each for the next four, and none for the last, whose empty `own` returns
  // before resolve.
  for (const Case& c : cases) {
    EXPECT_EQ(namesNotReady(dns, c.names, c.own), c.want) << c.names.front();
  }
  // The check stops at the first name that fails.
  EXPECT_EQ(dns.asked().size(), 2u + 2 + 1 + 1 + 1 + 1);
}

TEST(NameCheckTest, PublicAddressesStandInForTheInterfaces) {
  FakeAddressLookup dns;
  dns.setInterfaces({"192.0.2.2"});
  EXPECT_EQ(hostAddresses(dns, {}).value(), std::vector<std::string>{"192.0.2.2"});
  // The given list replaces the interface address set above; the two are not merged.
  EXPECT_EQ(hostAddresses(dns, {"203.0.113.7"}).value(), std::vector<std::string>{"203.0.113.7"});
}

}  // namespace
}  // namespace ingress
