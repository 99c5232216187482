/*
 * Runs payloads through decoding, planning, certificate choice and rendering, then compares the
 * text with fixture files. Each test gets a fresh fixture object, and the certificate files it
 * writes under the live and self folders before rendering decide which shape comes out.
 */
#include "site/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/e2e.h"

namespace ingress {
namespace {

// Names example.com first, lists shop.example.com, repeats them in other spellings and asks
// for a www name that the renderer must not add.
const std::string kShopPayload =
    R"({"app_id":"shop","domain":"","domains":["Example.com.","shop.example.com","EXAMPLE.com"],)"
    R"("compute_private_ip":" 10.0.0.7 ","local_port":3000,"include_www":true})";

std::string fixture(const std::string& name) {
  return test::readText(std::string(INGRESS_FIXTURES_DIR) + "/" + name);
}

// The counts 6 and 5 are the lengths of the two markers. Each is replaced once; a marker absent
// from the fixture makes replace throw std::out_of_range, which fails the test.
std::string tlsFixture(const std::string& cert, const std::string& key) {
  std::string text = fixture("site_tls.conf");
  text.replace(text.find("@CERT@"), 6, cert);
  text.replace(text.find("@KEY@"), 5, key);
  return text;
}

class Render : public ::testing::Test {
 protected:
  std::string live() const { return dir_ / "live"; }
  std::string self() const { return dir_ / "self"; }
  // The payload's site rendered with the pair its first name has in the two folders.
  std::string render(const std::string& payload) {
    const Result<SiteFile> site = planSiteFile(decodeSiteRequest(payload));
    // A refusal comes back as text, so a failed comparison shows its reason and the empty result
    // is never dereferenced.
    if (!site) return "refused: " + site.error().message();
    return renderSevloSiteConfig(*site,
                                 siteCertificate(host_, site->serverNames.front(), self(), live()));
  }
  RealHost host_;
  test::TempDir dir_;
};

TEST_F(Render, Upstreams) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("compute_private_ip":"10.0.0.1","local_port":1)", "http://10.0.0.1:1;"},
      {R"("compute_private_ip":"\u3000app-host_1.internal\n","local_port":65535)",
       "http://app-host_1.internal:65535;"},
      {R"("COMPUTE_PRIVATE_IP":"Host.Example","Local_Port":8080)", "http://Host.Example:8080;"},
  };
  for (const auto& [members, upstream] : cases) {
    const std::string got = render(R"({"app_id":"a","domain":"a.com",)" + members + "}");
    EXPECT_NE(got.find("    proxy_pass " + upstream + "\n"), std::string::npos) << got;
  }
}

TEST_F(Render, PlainShapeWithoutCertificate) {
  const std::string got = render(kShopPayload);
  EXPECT_EQ(got, fixture("site_plain.conf"));
  // Three opening lines, ten of the proxy block and the closing brace.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 14);
}

TEST_F(Render, HttpsShapePrefersLetsEncrypt) {
  const std::string le = live() + "/example.com";
  test::writeText(le + "/fullchain.pem", "cert");
  test::writeText(le + "/privkey.pem", "key");
  // With both pairs complete, only the order of preference can decide the result.
  test::writeText(self() + "/example.com.crt", "cert");
  test::writeText(self() + "/example.com.key", "key");
  const std::string got = render(kShopPayload);
  EXPECT_EQ(got, tlsFixture(le + "/fullchain.pem", le + "/privkey.pem"));
  // Five lines of redirect server, a blank one, three opening lines, two for the certificate, five
  // headers, gzip, ten of proxy block and the brace.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 28);
}

TEST_F(Render, IncompletePairsFallBack) {
  const std::string le = live() + "/example.com";
  const std::string crt = self() + "/example.com.crt";
  const std::string key = self() + "/example.com.key";
  // Let's Encrypt chain without its key, self-signed pair complete: the self-signed pair.
  test::writeText(le + "/fullchain.pem", "cert");
  test::writeText(crt, "cert");
  test::writeText(key, "key");
  EXPECT_EQ(render(kShopPayload), tlsFixture(crt, key));

  // Key files only, from either source: plain HTTP.
  std::filesystem::remove(le + "/fullchain.pem");
  // The self-signed key stays behind, so each source now offers a key without a certificate.
  std::filesystem::remove(crt);
  test::writeText(le + "/privkey.pem", "key");
  EXPECT_EQ(render(kShopPayload), fixture("site_plain.conf"));
}

}  // namespace
}  // namespace ingress
