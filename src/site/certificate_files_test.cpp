#include "site/certificate_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/recording_host.h"

namespace ingress {
namespace {

class SiteCertificateTest : public ::testing::Test {
 protected:
  std::string live() const { return dir_ / "live"; }
  std::string self() const { return dir_ / "self"; }
  RealHost host_;
  test::TempDir dir_;
};

TEST_F(SiteCertificateTest, PrefersACompleteLetsEncryptPairThenTheSelfSignedOne) {
  test::writeText(live() + "/full.example/fullchain.pem", "cert");
  test::writeText(live() + "/full.example/privkey.pem", "key");
  test::writeText(live() + "/chain-only.example/fullchain.pem", "cert");
  test::writeText(live() + "/key-only.example/privkey.pem", "key");
  test::writeText(self() + "/chain-only.example.crt", "cert");
  test::writeText(self() + "/chain-only.example.key", "key");
  test::writeText(self() + "/key-only.example.key", "key");
  test::writeText(self() + "/_x_y.crt", "cert");
  test::writeText(self() + "/_x_y.key", "key");
  struct Case {
    std::string name;
    std::string cert;  // empty: no pair served
    std::string key;
  };
  const Case cases[] = {
      {"full.example", live() + "/full.example/fullchain.pem",
       live() + "/full.example/privkey.pem"},
      {"chain-only.example", self() + "/chain-only.example.crt",
       self() + "/chain-only.example.key"},
      {"key-only.example", "", ""},
      {"none.example", "", ""},
      // File names are made safe; the name itself is taken as given (already normalised).
      {"", "", ""},
      {"../x/y", self() + "/_x_y.crt", self() + "/_x_y.key"},
  };
  for (const Case& c : cases) {
    const std::optional<CertificatePaths> served = siteCertificate(host_, c.name, self(), live());
    ASSERT_EQ(served.has_value(), !c.cert.empty()) << c.name;
    if (served) {
      EXPECT_EQ(served->cert, c.cert) << c.name;
      EXPECT_EQ(served->key, c.key) << c.name;
    }
  }
}

// A DNS name may be 253 bytes; with ".openssl.cnf" its files' names would pass the 255-byte
// limit. Those names get a base of 243 bytes: the head, "~" and a digest of the whole name, so
// two long names sharing a head never share files, and no DNS name (which holds no "~") either.
TEST(SelfSignedFiles, LongFirstNamesAreShortenedWithoutCollisions) {
  const std::string head = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                           std::string(63, 'c') + ".";                // 192 bytes
  const std::string fits = head + std::string(46, 'd') + ".test";     // 243
  const std::string over = head + std::string(47, 'd') + ".test";     // 244
  const std::string longest = head + std::string(56, 'd') + ".test";  // 253
  const std::string sibling = head + std::string(56, 'd') + ".tesu";  // the same first 210
  ASSERT_EQ(fits.size(), 243u);
  ASSERT_EQ(longest.size(), 253u);

  const SelfSignedFiles plain = selfSignedFiles("/certs/", "shop.test");
  EXPECT_EQ(plain.base, "shop.test");
  EXPECT_EQ(plain.cert, "/certs/shop.test.crt");
  EXPECT_EQ(plain.key, "/certs/shop.test.key");
  EXPECT_EQ(plain.config, "/certs/shop.test.openssl.cnf");
  EXPECT_EQ(selfSignedFiles("/certs", fits).base, fits);

  std::vector<std::string> bases;
  for (const std::string& name : {over, longest, sibling}) {
    SCOPED_TRACE(name.size());
    const SelfSignedFiles files = selfSignedFiles("/certs", name);
    EXPECT_EQ(files.base.size(), 243u);
    EXPECT_EQ(files.base.substr(0, 211), name.substr(0, 210) + "~");
    EXPECT_EQ(files.base.find_first_not_of("0123456789abcdef", 211), std::string::npos);
    EXPECT_EQ(files.config, "/certs/" + files.base + ".openssl.cnf");
    // The same name always gets the same base: writer and reader meet.
    EXPECT_EQ(selfSignedFiles("/certs", name).base, files.base);
    bases.push_back(files.base);
  }
  EXPECT_NE(bases[1], bases[2]);

  // The renderer looks for the files the generator writes.
  test::RecordingHost host;
  const SelfSignedFiles files = selfSignedFiles("/certs", longest);
  host.addFile(files.cert);
  host.addFile(files.key);
  const std::optional<CertificatePaths> served = siteCertificate(host, longest, "/certs", "/live");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->cert, files.cert);
  EXPECT_EQ(served->key, files.key);
}

}  // namespace
}  // namespace ingress
