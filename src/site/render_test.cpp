#include "site/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/e2e.h"
#include "support/scoped_env.h"

namespace ingress {
namespace {

const std::string kDomain = "configure_ingress requires at least one domain";
const std::string kAddress = "configure_ingress requires compute_private_ip";
const std::string kPort = "configure_ingress requires local_port from compute deployment";

// Names example.com first, lists shop.example.com, repeats them in other spellings and asks
// for a www name that the renderer must not add.
const std::string kShopPayload =
    R"({"app_id":"shop","domain":"","domains":["Example.com.","shop.example.com","EXAMPLE.com"],)"
    R"("compute_private_ip":" 10.0.0.7 ","local_port":3000,"include_www":true})";

std::string fixture(const std::string& name) {
  return test::readText(std::string(INGRESS_FIXTURES_DIR) + "/" + name);
}

std::string tlsFixture(const std::string& cert, const std::string& key) {
  std::string text = fixture("site_tls.conf");
  text.replace(text.find("@CERT@"), 6, cert);
  text.replace(text.find("@KEY@"), 5, key);
  return text;
}

class Render : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("SELF_SIGNED_CERT_DIR", self()); }
  std::string live() const { return dir_ / "live"; }
  std::string self() const { return dir_ / "self"; }
  Result<std::string> render(const std::string& payload) {
    return renderSevloSiteConfig(host_, decodeSiteRequest(payload), live());
  }
  RealHost host_;
  test::TempDir dir_;
  test::ScopedEnv env_;
};

TEST_F(Render, ValidationErrorsInOrder) {
  const std::string site = R"({"domain":"a.com","compute_private_ip":"10.0.0.1",)";
  const std::pair<std::string, std::string> cases[] = {
      {"not json", kDomain},
      {"", kDomain},
      {R"({"domain":"a.com","compute_private_ip":"10.0.0.1","local_port":80} x)", kDomain},
      {R"({"domain":"bad name","domains":["a;b"],"compute_private_ip":"10.0.0.1","local_port":80})",
       kDomain},
      // The address is tested before the port.
      {R"({"domain":"a.com","compute_private_ip":" ","local_port":0})", kAddress},
      {R"({"domain":"a.com","local_port":80})", kAddress},
      {site + R"("local_port":80,"compute_private_ip":"10.0.0.1;"})", kAddress},
      {site + R"("local_port":80,"compute_private_ip":"a{b"})", kAddress},
      {site + R"("local_port":80,"compute_private_ip":"10.0 .0.1"})", kAddress},
      {site + R"("local_port":80,"compute_private_ip":"10.0.0.1:80"})", kAddress},
      {site + R"("local_port":80,"compute_private_ip":"10.0.0.1/x"})", kAddress},
      {site + R"("local_port":80,"compute_private_ip":"[::1]"})", kAddress},
      // Only what the web server can take as an address or a host name.
      {site + R"("local_port":80,"compute_private_ip":"999.1.1.1"})", kAddress},
      {site + R"("local_port":80,"compute_private_ip":"1.2.3.4.5"})", kAddress},
      {site + R"("local_port":80,"compute_private_ip":"a..b"})", kAddress},
      {site + R"("local_port":80,"compute_private_ip":"-host"})", kAddress},
      {site + R"("local_port":0,"compute_private_ip":"*.internal"})", kAddress},
      {R"({"domain":"*","compute_private_ip":"10.0.0.1","local_port":80})", kDomain},
      {R"({"domain":"a*b.example.test","compute_private_ip":"10.0.0.1","local_port":80})", kDomain},
      {site + R"("local_port":0})", kPort},
      {site + R"("local_port":-8080})", kPort},
      {site + R"("local_port":"8080"})", kPort},
      {site + R"("local_port":8080.0})", kPort},
      {site + R"("local_port":8e3})", kPort},
      {site + R"("local_port":65536})", kPort},
      {site + R"("local_port":9223372036854775807})", kPort},
      {site + R"("local_port":null})", kPort},
      {R"({"domain":"a.com","compute_private_ip":"10.0.0.1"})", kPort},
  };
  for (const auto& [payload, want] : cases) {
    auto got = render(payload);
    ASSERT_FALSE(got) << payload;
    EXPECT_EQ(got.error().message(), want) << payload;
    EXPECT_EQ(got.error().cause(), nullptr);
  }
}

TEST_F(Render, AcceptedUpstreams) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("compute_private_ip":"10.0.0.1","local_port":1)", "http://10.0.0.1:1;"},
      {R"("compute_private_ip":"\u3000app-host_1.internal\n","local_port":65535)",
       "http://app-host_1.internal:65535;"},
      {R"("COMPUTE_PRIVATE_IP":"Host.Example","Local_Port":8080)", "http://Host.Example:8080;"},
  };
  for (const auto& [members, upstream] : cases) {
    auto got = render(R"({"domain":"a.com",)" + members + "}");
    ASSERT_TRUE(got) << members << ": " << got.error().message();
    EXPECT_NE(got->find("    proxy_pass " + upstream + "\n"), std::string::npos) << *got;
  }
}

TEST_F(Render, PlainShapeWithoutCertificate) {
  auto got = render(kShopPayload);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, fixture("site_plain.conf"));
  EXPECT_EQ(std::count(got->begin(), got->end(), '\n'), 14);
}

TEST_F(Render, HttpsShapePrefersLetsEncrypt) {
  const std::string le = live() + "/example.com";
  test::writeText(le + "/fullchain.pem", "cert");
  test::writeText(le + "/privkey.pem", "key");
  test::writeText(self() + "/example.com.crt", "cert");
  test::writeText(self() + "/example.com.key", "key");
  auto got = render(kShopPayload);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, tlsFixture(le + "/fullchain.pem", le + "/privkey.pem"));
  EXPECT_EQ(std::count(got->begin(), got->end(), '\n'), 28);
}

TEST_F(Render, IncompletePairsFallBack) {
  const std::string le = live() + "/example.com";
  const std::string crt = self() + "/example.com.crt";
  const std::string key = self() + "/example.com.key";
  // Let's Encrypt chain without its key, self-signed pair complete: the self-signed pair.
  test::writeText(le + "/fullchain.pem", "cert");
  test::writeText(crt, "cert");
  test::writeText(key, "key");
  auto got = render(kShopPayload);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, tlsFixture(crt, key));

  // Key files only, from either source: plain HTTP.
  std::filesystem::remove(le + "/fullchain.pem");
  std::filesystem::remove(crt);
  test::writeText(le + "/privkey.pem", "key");
  got = render(kShopPayload);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, fixture("site_plain.conf"));
}

}  // namespace
}  // namespace ingress
