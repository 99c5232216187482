/*
 * Feeds checkNewPair one good pair and then variants of it, comparing the exact error text of
 * each. Every case after the first changes a single input, so the message shows which check
 * refused it.
 */
#include "cert/pair_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pki.h"

namespace ingress {
namespace {

TEST(CheckNewPair, OnlyAWholeMatchingPairForTheNamesPasses) {
  const std::vector<std::string> names{"a.test", "b.test"};
  const testpki::Issued pair = testpki::selfSigned({.commonName = "a.test", .dnsNames = names});
  // Issued for the same names as `pair`, so swapping in its key leaves the key match as the only
  // check that can fail.
  const testpki::Issued other = testpki::selfSigned({.commonName = "a.test", .dnsNames = names});
  const std::string& cert = pair.certPEM;
  struct Case {
    std::string name;
    std::string cert;
    std::string key;
    std::vector<std::string> names;
    std::string error;  // "" for success
  };
  // The cut texts are not empty but lose their closing PEM line, so they get past the emptiness
  // checks and fail in the parser.
  const Case cases[] = {
      {"whole and matching", cert, pair.keyPEM, names, ""},
      {"the certificate empty (a full disk)", "", pair.keyPEM, names,
       "the new certificate is empty"},
      {"the key empty", cert, "", names, "the new key is empty"},
      {"the certificate cut short", cert.substr(0, cert.size() / 2), pair.keyPEM, names,
       "the new certificate is not a whole PEM certificate"},
      {"the key cut short", cert, pair.keyPEM.substr(0, 100), names,
       "the new key is not a whole PEM private key"},
      {"another pair's key", cert, other.keyPEM, names,
       "the new key does not belong to the new certificate"},
      {"other names",
       cert,
       pair.keyPEM,
       {"b.test", "a.test"},
       "the new certificate names a.test, b.test instead of b.test, a.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status got = checkNewPair(c.cert, c.key, c.names);
    // The error is read only on failure; success is mapped to the empty string the table uses for
    // it.
    EXPECT_EQ(got ? "" : got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace ingress
