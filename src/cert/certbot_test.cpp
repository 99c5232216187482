#include "cert/certbot.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cert/self_signed.h"
#include "support/e2e.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace ingress {
namespace {

using test::pathExists;
using test::readText;
using test::ScopedEnv;
using test::TempDir;
using test::writeText;

TEST(SSLResultTest, FourStringMembers) {
  auto t = parseRFC3339("2029-03-01T10:00:00.9Z");
  ASSERT_TRUE(t);
  const json::Object m = sslResult("self_signed", *t, "w");
  EXPECT_EQ(m, (json::Object{{"certificate_until", "2029-03-01T10:00:00Z"},
                             {"ssl_managed_by", "self_signed"},
                             {"ssl_status", "self_signed"},
                             {"warning", "w"}}));
}

// A PATH of one folder holding a certbot stand-in (recording into `record`) and the real
// openssl, unless told otherwise.
class ConfigureSSLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(record_);
    std::filesystem::create_directories(bin_);
    std::filesystem::create_symlink(std::string(INGRESS_STUBS_DIR) + "/stub", bin_ + "/certbot");
    std::filesystem::create_symlink(findOnPath("openssl"), bin_ + "/openssl");
    env_.set("STUB_RECORD_DIR", record_);
    env_.set("CERTBOT_SEVLO_CONNECTOR_ARGS", std::nullopt);
    env_.set("CERTBOT_ACCOUNT_EMAIL", std::nullopt);
    // The stand-in is a shell script that needs the usual tools.
    env_.set("PATH", bin_ + ":" + std::string(::getenv("PATH")));
    cfg_.certDir = tmp_ / "certs";
  }

  static std::string findOnPath(const std::string& name) {
    std::istringstream dirs(::getenv("PATH"));
    for (std::string dir; std::getline(dirs, dir, ':');) {
      if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    }
    return name;
  }

  Result<json::Object> configure(const std::string& body) {
    return configureSSL(cfg_, decodeSiteRequest(body));
  }

  TempDir tmp_;
  std::string record_ = tmp_ / "record";
  std::string bin_ = tmp_ / "bin";
  ScopedEnv env_;
  NodeSettings cfg_;
};

TEST_F(ConfigureSSLTest, NoDomainRunsNothing) {
  for (const std::string body : {"", "{}", "not json", R"({"domain":"a.test"} {})",
                                 R"({"domain":" . ","domains":["a b"],"include_www":true})",
                                 R"({"domain":"a.test")"}) {
    LogCapture capture;
    auto r = configure(body);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().message(), "SSL configure requires at least one domain");
    EXPECT_EQ(r.error().cause(), nullptr);
    EXPECT_EQ(capture.text(), "");
  }
  EXPECT_FALSE(pathExists(record_ + "/certbot.calls"));
  EXPECT_FALSE(pathExists(cfg_.certDir));
}

TEST_F(ConfigureSSLTest, CertbotSuccess) {
  // A string "true" forces nothing.
  const std::string body = "{\"domain\":\" A.Example. \",\"domains\":[\"a.example\",\"b.example\"],"
                           "\"force_self_signed\":\"true\",\"note\":\"\xc3\x28\"}";
  auto r = configure(body);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (json::Object{{"ssl_managed_by", "lets_encrypt"},
                              {"ssl_status", "lets_encrypt"}}));
  EXPECT_EQ(readText(record_ + "/certbot.calls"),
            "certonly\t--authenticator\tsevlo\t--sevlo\t--email\tadmin@tamrel.invalid\t"
            "--agree-tos\t--no-eff-email\t--non-interactive\t-d\ta.example\t-d\tb.example\t\n");
  EXPECT_FALSE(pathExists(cfg_.certDir));
}

TEST_F(ConfigureSSLTest, CertbotFailureFallsBackToSelfSigned) {
  writeText(record_ + "/certbot.output", "challenge failed\n");
  writeText(record_ + "/certbot.exit", "1");
  const std::string body = R"({"domain":"Shop.test","include_www":true})";
  LogCapture capture;
  auto r = configure(body);
  ASSERT_TRUE(r) << r.error().message();
  // certbot's output, the failure line, then what openssl printed.
  const std::vector<std::string> entries = capture.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], "challenge failed\n");
  EXPECT_EQ(entries[1],
            "certbot Sevlo connector failed for shop.test,www.shop.test; falling back to "
            "self-signed certificate: exit status 1\n");
  const json::Value* until = r->find("certificate_until");
  ASSERT_NE(until, nullptr);
  ASSERT_TRUE(until->isString());
  EXPECT_TRUE(parseRFC3339(until->asString()).has_value());
  EXPECT_TRUE(until->asString().ends_with("Z"));
  EXPECT_EQ(*r, sslResult("self_signed", *parseRFC3339(until->asString()),
                          "Let's Encrypt unavailable; using self-signed certificate until DNS is "
                          "ready"));
  EXPECT_EQ(readText(cfg_.certDir + "/shop.test.openssl.cnf"),
            selfSignedOpenSSLConfig({"shop.test", "www.shop.test"}));
}

TEST_F(ConfigureSSLTest, CertbotMissingCountsAsFailure) {
  std::filesystem::remove(bin_ + "/certbot");
  env_.set("PATH", bin_);
  LogCapture capture;
  auto r = configure(R"({"domains":["m.test"]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->find("warning")->asString(),
            "Let's Encrypt unavailable; using self-signed certificate until DNS is ready");
  const std::vector<std::string> entries = capture.entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0],
            "certbot Sevlo connector failed for m.test; falling back to self-signed "
            "certificate: exec \"certbot\": executable file not found in PATH\n");
}

TEST_F(ConfigureSSLTest, GeneratorFailures) {
  writeText(tmp_ / "plain", "x");
  cfg_.certDir = tmp_ / "plain/certs";
  const std::string dirFailure =
      "create self-signed cert directory failed: mkdir " + tmp_ / "plain" + ": Not a directory";
  {
    // Forced: the generator's own error, nothing logged, certbot never asked.
    LogCapture capture;
    auto r = configure(R"({"domain":"f.test","force_self_signed":true})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), dirFailure);
    EXPECT_EQ(capture.text(), "");
    EXPECT_FALSE(pathExists(record_ + "/certbot.calls"));
  }
  // After a certbot failure: both causes in one message, certbot's kept as the cause.
  writeText(record_ + "/certbot.exit", "2");
  LogCapture capture;
  auto r = configure(R"({"domain":"f.test"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "certbot Sevlo connector failed: exit status 2; self-signed fallback failed: " +
                dirFailure);
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "exit status 2");
  EXPECT_EQ(capture.entries(),
            std::vector<std::string>{"certbot Sevlo connector failed for f.test; falling back "
                                     "to self-signed certificate: exit status 2\n"});
}

TEST_F(ConfigureSSLTest, ForcedSelfSignedNeverRunsCertbot) {
  const std::string body = R"({"domain":"f.test","domains":["g.test"],"force_self_signed":true})";
  auto r = configure(body);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->find("warning")->asString(), "self-signed certificate generated");
  EXPECT_EQ(r->find("ssl_status")->asString(), "self_signed");
  EXPECT_EQ(r->size(), 4u);
  EXPECT_FALSE(pathExists(record_ + "/certbot.calls"));
  EXPECT_TRUE(pathExists(cfg_.certDir + "/f.test.crt"));
}

}  // namespace
}  // namespace ingress
