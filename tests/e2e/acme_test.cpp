// The real certbot, driven by the daemon, gets real certificates from a real ACME server
// (pebble) and the re-rendered site uses them. Only systemctl is a stand-in here. Each test
// removes what certbot filed under /etc/letsencrypt for its own domains.
#include "support/acme.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/answers.h"
#include "support/e2e.h"
#include "support/metrics.h"

namespace ingress::test {
namespace {

// Each test gets its own pebble and its own daemon. Pebble must be up first, because the daemon's
// environment is built from pebble's CA file and certbot arguments. Tests then take names from
// newDomain(), ask for certificates through configure(), and check what certbot filed with
// expectIssuedByPebble().
class ACMEIssuance : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"certbot", "pebble"}) {
      ASSERT_NE(findOnPath(tool), "") << tool << " is not installed (scripts/install-deps)";
    }
    pebble_ = std::make_unique<Pebble>();
    ASSERT_TRUE(pebble_->ready()) << pebble_->failure();
    // expectIssuedByPebble() later hands this file to openssl as the only trust anchor. Reading it
    // back makes an empty download fail here and not as a puzzling verify error.
    writeText(root_ / "root.pem", pebble_->rootPEM());
    ASSERT_NE(readText(root_ / "root.pem"), "") << "pebble's root could not be fetched";

    // The stand-in systemctl first on PATH; certbot is the host's own.
    std::filesystem::create_symlink(std::string(INGRESS_STUBS_DIR) + "/stub", bin_ / "systemctl");
    metricsPort_ = freePort();
    // bin_ holds nothing but the systemctl link, so putting it before the current PATH replaces
    // that one program. REQUESTS_CA_BUNDLE makes certbot's Python HTTP library accept pebble's TLS
    // certificate.
    daemon_ = std::make_unique<Daemon>(
        panel_, Env{{"PATH", bin_.path() + ":" + currentEnv()["PATH"]},
                    {"REQUESTS_CA_BUNDLE", pebble_->tlsCAFile()},
                    {"CERTBOT_SEVLO_CONNECTOR_ARGS", pebble_->certbotArgs()},
                    {"CERTBOT_ACCOUNT_EMAIL", "ops@example.test"},
                    {"NODE_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort_)}});
    ASSERT_TRUE(daemon_->waitListening()) << daemon_->log();
  }

  void TearDown() override {
    // The daemon goes first, so the files are removed with no daemon of this test left to ask for
    // more. TearDown also runs after a failed SetUp, when either pointer may still be null, and
    // reset() accepts that.
    daemon_.reset();
    for (const std::string& domain : domains_) removeCertbotFiles(domain);
    pebble_.reset();
  }

  // The name is recorded before anything is issued, so TearDown cleans up even when the test fails
  // midway. The check for an existing folder shows that files found later come from this run. Call
  // it from one thread only: it appends to domains_ without a lock.
  std::string newDomain() {
    domains_.push_back(uniqueTestDomain("acme"));
    EXPECT_FALSE(pathExists(live(domains_.back())));
    return domains_.back();
  }
  static std::string live(const std::string& domain) {
    return std::string(kLetsEncryptDir) + "/live/" + domain;
  }

  // A lost connection becomes the text "no answer", which then differs from the expected body, so
  // worker threads can call this without asserting anything themselves.
  std::string configure(const std::string& body) {
    // A request may wait its turn behind other certbot runs, on this host as a whole.
    auto r = request(daemon_->port(), "POST", "/v1/ssl/configure", panel_.token(), body, 250s);
    return r ? r->body : "no answer";
  }

  // live/<domain> holds a key and a chain that pebble's root verifies, for that key.
  void expectIssuedByPebble(const std::string& domain) {
    SCOPED_TRACE(domain);
    const std::string dir = live(domain);
    ASSERT_TRUE(pathExists(dir + "/fullchain.pem")) << daemon_->log();
    ASSERT_TRUE(pathExists(dir + "/privkey.pem"));
    // The intermediate is passed as untrusted: it may help to build the path, but the path must
    // still end at root.pem.
    EXPECT_EQ(commandOutput("openssl verify -CAfile " + (root_ / "root.pem") + " -untrusted " +
                            dir + "/chain.pem " + dir + "/cert.pem"),
              dir + "/cert.pem: OK\n");
    const std::string leafKey =
        commandOutput("openssl x509 -noout -pubkey -in " + dir + "/fullchain.pem");
    // Checked before the comparison below, since two failed commands that print nothing would
    // compare equal.
    EXPECT_TRUE(leafKey.starts_with("-----BEGIN PUBLIC KEY-----")) << leafKey;
    EXPECT_EQ(commandOutput("openssl pkey -pubout -in " + dir + "/privkey.pem"), leafKey);
    const std::string subject =
        commandOutput("openssl x509 -noout -subject -in " + dir + "/fullchain.pem");
    EXPECT_EQ(subject, "subject=CN = " + domain + "\n");
    const std::string issuer =
        commandOutput("openssl x509 -noout -issuer -in " + dir + "/chain.pem");
    // The intermediate must name the root as its issuer. Replacing the first 7 characters turns
    // "subject=CN = X" into "issuer=CN = X", so the two openssl lines can be compared whole.
    EXPECT_EQ(issuer, commandOutput("openssl x509 -noout -subject -in " + (root_ / "root.pem"))
                          .replace(0, 7, "issuer"));
    std::cout << dir << "/{fullchain,privkey}.pem: " << subject << "  leaf's "
              << commandOutput("openssl x509 -noout -issuer -in " + dir + "/cert.pem")
              << "  intermediate's " << issuer;
  }

  DevPanel panel_;
  unsigned short metricsPort_ = 0;
  TempDir bin_;
  TempDir root_;
  std::unique_ptr<Pebble> pebble_;
  std::unique_ptr<Daemon> daemon_;
  std::vector<std::string> domains_;
};

TEST_F(ACMEIssuance, RealCertbotCertificateServedByTheRenderedSite) {
  const std::string domain = newDomain();
  EXPECT_EQ(configure(R"({"app_id":"acme-shop","domain":")" + domain +
                      R"(","compute_private_ip":"10.0.0.9","local_port":8080})"),
            kLetsEncryptAnswer)
      << daemon_->log();
  expectIssuedByPebble(domain);

  const std::string site = readText(daemon_->configDir() + "/acme-shop.conf");
  EXPECT_NE(site.find("    return 301 https://$host$request_uri;\n"), std::string::npos) << site;
  // Searched as one string, so the lines must be adjacent and in this order, which ties the
  // certificate pair to this server name.
  EXPECT_NE(site.find("  listen 443 ssl http2;\n  server_name " + domain + ";\n  ssl_certificate " +
                      live(domain) + "/fullchain.pem;\n  ssl_certificate_key " + live(domain) +
                      "/privkey.pem;\n"),
            std::string::npos)
      << site;
  EXPECT_NE(site.find("    proxy_pass http://10.0.0.9:8080;\n"), std::string::npos) << site;
  EXPECT_EQ(readText(daemon_->recordDir() + "/systemctl.calls"), "restart\tsevlo\t\n");

  // The metrics show the site on its Let's Encrypt pair, expiring when openssl says it does.
  const std::string text = scrapeMetrics(metricsPort_);
  const auto samples = parseMetrics(text);
  ASSERT_TRUE(samples.has_value()) << text;
  const std::string labels = "{app=\"acme-shop\",domain=\"" + domain + "\",kind=\"letsencrypt\"}";
  // cut drops the "notAfter=" prefix and date turns the rest into seconds since 1970, the unit of
  // the metric.
  const std::string notAfter = commandOutput("date -u -d \"$(openssl x509 -noout -enddate -in " +
                                             live(domain) + "/fullchain.pem | cut -d= -f2)\" +%s");
  ASSERT_NE(notAfter, "");
  EXPECT_EQ(samples->at("tamrel_ingressd_site_certificate_info" + labels), 1) << text;
  EXPECT_EQ(samples->at("tamrel_ingressd_site_certificate_not_after_timestamp_seconds" + labels),
            std::stod(notAfter));
  // Exactly 1, because SetUp started a fresh daemon for this test and only one configure was sent.
  EXPECT_EQ(samples->at("tamrel_ingressd_certbot_runs_total{outcome=\"success\"}"), 1);
  std::cout << "metrics: not_after " << notAfter;
}

// certbot allows one run at a time on a host; requests that arrive together still each get
// their own certificate.
TEST_F(ACMEIssuance, ThreeConfiguresAtOnceEachGetALetsEncryptCertificate) {
  // All names are made here, before a thread exists, because newDomain() is not synchronised.
  const std::vector<std::string> domains{newDomain(), newDomain(), newDomain()};
  std::vector<std::string> answers(domains.size());
  // Counts one arrival per thread: with three domains, no request leaves until the third thread is
  // ready.
  std::latch start(static_cast<std::ptrdiff_t>(domains.size()));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < domains.size(); ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes only its own
    // element of a vector that is no longer resized, so answers needs no lock; it is read only
    // after the joins.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = configure(R"({"domain":")" + domains[i] + R"("})");
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < domains.size(); ++i) {
    std::cout << domains[i] << ": " << answers[i];
    EXPECT_EQ(answers[i], kLetsEncryptAnswer) << domains[i];
  }
  for (const std::string& domain : domains) expectIssuedByPebble(domain);
}

}  // namespace
}  // namespace ingress::test
