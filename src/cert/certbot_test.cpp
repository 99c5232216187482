/*
 * Checks how SSL is set up for a site request: which names go to certbot, when openssl makes a
 * self-signed pair instead, and what JSON, error and log text come out. A request body is decoded,
 * reduced to its certificate names and force flag, and handed to configureSSL together with a
 * recording host that notes calls and plays back scripted results. Scripted failures and openssl
 * output therefore have to be in place before the call under test. The expected command lines are
 * compared whole, so a changed flag or a changed order of flags fails the tests.
 */
#include "cert/certbot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cert/self_signed.h"
#include "site/names.h"
#include "support/log_capture.h"
#include "support/openssl_output.h"
#include "support/recording_host.h"

namespace ingress {
namespace {

using test::RecordingHost;

// The input time carries a fraction and the answer does not: 10:00:00.9Z comes out as 10:00:00Z,
// cut and not rounded up. Comparing the whole object also catches an extra or a missing member.
TEST(SSLResultTest, FourStringMembers) {
  auto t = parseRFC3339("2029-03-01T10:00:00.9Z");
  ASSERT_TRUE(t);
  const json::Object m = sslResult("self_signed", *t, "w");
  EXPECT_EQ(m, (json::Object{{"certificate_until", "2029-03-01T10:00:00Z"},
                             {"ssl_managed_by", "self_signed"},
                             {"ssl_status", "self_signed"},
                             {"warning", "w"}}));
}

constexpr std::string_view kFallbackWarning =
    "Let's Encrypt unavailable; using self-signed certificate until DNS is ready";

// The certbot run for `domains`, as the recorder shows it.
std::string certbotRun(const std::string& domains) {
  // `domains` is the finished tail of the command, such as "-d a.example -d b.example", not a bare
  // list of names.
  return "run certbot certonly --authenticator sevlo --sevlo --email admin@tamrel.invalid "
         "--agree-tos --no-eff-email --non-interactive " +
         domains;
}

// The openssl run that makes the self-signed pair named `base` in /certs.
std::string opensslRun(const std::string& base) {
  // The key and certificate go into a work folder under /certs, while the config lies directly in
  // /certs. `base` is the first certificate name, even when the pair covers more names.
  const std::string work = test::opensslWorkDir("/certs") + "/";
  return "run openssl req -x509 -nodes -newkey rsa:2048 -days 365 -keyout " + work + base +
         ".key -out " + work + base + ".crt -config /certs/" + base + ".openssl.cnf";
}

// configureSSL against a recorder: which programs run, in which order, what is written and
// what is answered.
class ConfigureSSLTest : public ::testing::Test {
 protected:
  void SetUp() override { cfg_.certDir = "/certs"; }

  Result<json::Object> configure(const std::string& body) { return configureOn(host_, body); }
  // Takes the host as a parameter so that a table case can use a fresh recorder; with a shared
  // one, the calls of earlier cases would show up in later comparisons.
  Result<json::Object> configureOn(RecordingHost& host, const std::string& body) {
    const SiteRequest site = decodeSiteRequest(body);
    return configureSSL(cfg_, host, siteNames(site).certificate, site.forceSelfSigned);
  }

  RecordingHost host_;
  NodeSettings cfg_;
};

// Bodies that are empty, cut short or followed by a second JSON value end in the same error as a
// body without names. In the fifth body neither " . " nor "a b" yields a usable name, and
// include_www has nothing to add www to.
TEST_F(ConfigureSSLTest, NoDomainRunsNothing) {
  for (const std::string body :
       {"", "{}", "not json", R"({"domain":"a.test"} {})",
        R"({"domain":" . ","domains":["a b"],"include_www":true})", R"({"domain":"a.test")"}) {
    LogCapture capture;
    auto r = configure(body);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().message(), "SSL configure requires at least one domain");
    EXPECT_EQ(r.error().cause(), nullptr);
    EXPECT_EQ(capture.text(), "");
  }
  // The six bodies share host_, so one look after the loop covers them all: not even a folder was
  // made.
  EXPECT_EQ(host_.calls(), std::vector<std::string>{});
}

TEST_F(ConfigureSSLTest, CertbotFirstThenSelfSignedFallback) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<HostCommandRun> certbot;  // nullopt: certbot succeeds
    std::vector<std::string> runs;
    std::vector<std::string> selfSigned;  // the self-signed names; empty: none made
    std::string warning;                  // of a self-signed answer
    std::vector<std::string> log;
  };
  const Case cases[] = {
      // A string "true" forces nothing.
      {"certbot succeeds: no openssl",
       "{\"domain\":\" A.Example. \",\"domains\":[\"a.example\",\"b.example\"],"
       "\"force_self_signed\":\"true\",\"note\":\"\xc3\x28\"}",
       std::nullopt,
       {certbotRun("-d a.example -d b.example")},
       {},
       "",
       {}},
      {"certbot fails: openssl after it",
       R"({"domain":"Shop.test","include_www":true})",
       HostCommandRun{fail("exit status 1"), "challenge failed\n", 1},
       {certbotRun("-d shop.test -d www.shop.test"), opensslRun("shop.test")},
       {"shop.test", "www.shop.test"},
       std::string(kFallbackWarning),
       {"certbot Sevlo connector failed for shop.test,www.shop.test; falling back to "
        "self-signed certificate: exit status 1\n"}},
      {"certbot cannot start: counts as a failure",
       R"({"domains":["m.test"]})",
       HostCommandRun{fail("exec \"certbot\": executable file not found in PATH")},
       {certbotRun("-d m.test"), opensslRun("m.test")},
       {"m.test"},
       std::string(kFallbackWarning),
       {"certbot Sevlo connector failed for m.test; falling back to self-signed certificate: "
        "exec \"certbot\": executable file not found in PATH\n"}},
      {"forced: no certbot",
       R"({"domain":"f.test","domains":["g.test"],"force_self_signed":true})",
       std::nullopt,
       {opensslRun("f.test")},
       {"f.test", "g.test"},
       "self-signed certificate generated",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost host;
    if (c.certbot) host.scriptRun("certbot", *c.certbot);
    // Supplies what the openssl run would have left behind; it must be there before configureOn,
    // which goes on to report the certificate's expiry.
    if (!c.selfSigned.empty()) test::addOpensslOutput(host, "/certs", c.selfSigned);
    LogCapture capture;

    auto r = configureOn(host, c.body);

    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(host.runs(), c.runs);
    EXPECT_EQ(capture.entries(), c.log);
    if (c.selfSigned.empty()) {
      EXPECT_EQ(*r,
                (json::Object{{"ssl_managed_by", "lets_encrypt"}, {"ssl_status", "lets_encrypt"}}));
      // Nothing but the certbot run: no file written.
      EXPECT_EQ(host.calls(), c.runs);
      // A certbot answer has no certificate_until, so the checks below apply to self-signed
      // answers only.
      continue;
    }
    const json::Value* until = r->find("certificate_until");
    ASSERT_NE(until, nullptr);
    ASSERT_TRUE(until->isString());
    ASSERT_TRUE(parseRFC3339(until->asString()).has_value());
    EXPECT_TRUE(until->asString().ends_with("Z"));
    // The expiry is not known in advance. It is taken from the answer, and the expected object is
    // rebuilt around it, which still pins down the status, the manager and the warning.
    EXPECT_EQ(*r, sslResult("self_signed", *parseRFC3339(until->asString()), c.warning));
    // The file is named after the first name but its content covers them all: f.test.openssl.cnf
    // is built from f.test and g.test.
    EXPECT_EQ(host.file("/certs/" + c.selfSigned.front() + ".openssl.cnf"),
              selfSignedOpenSSLConfig(c.selfSigned));
  }
}

TEST_F(ConfigureSSLTest, GeneratorFailures) {
  // The failure stays in force for both halves of the test, so the generator stops at its first
  // step each time and openssl is never started.
  host_.failCalls("mkdir /certs", Error("mkdir /certs: Permission denied", ErrorCode::kPermission));
  const std::string dirFailure =
      "create self-signed cert directory failed: mkdir /certs: Permission denied";
  {
    // Forced: the generator's own error, nothing logged, certbot never asked.
    LogCapture capture;
    auto r = configure(R"({"domain":"f.test","force_self_signed":true})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), dirFailure);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(host_.runs(), std::vector<std::string>{});
  }
  // After a certbot failure: both causes in one message, certbot's kept as the cause.
  host_.scriptRun("certbot", {fail("exit status 2"), "", 2});
  LogCapture capture;
  auto r = configure(R"({"domain":"f.test"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().message(),
      "certbot Sevlo connector failed: exit status 2; self-signed fallback failed: " + dirFailure);
  // The message joins both failures, but the cause chain holds only certbot's, so a caller that
  // walks the causes finds "exit status 2" and not the mkdir error.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "exit status 2");
  EXPECT_EQ(capture.entries(),
            std::vector<std::string>{"certbot Sevlo connector failed for f.test; falling back "
                                     "to self-signed certificate: exit status 2\n"});
  // host_ also served the forced request above, so a single entry shows that certbot ran for the
  // second request alone.
  EXPECT_EQ(host_.runs(), std::vector<std::string>{certbotRun("-d f.test")});
}

}  // namespace
}  // namespace ingress
