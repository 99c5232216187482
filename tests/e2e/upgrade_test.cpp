// Fallback sites moving to Let's Encrypt by themselves (CERTBOT_UPGRADE_FALLBACK=on), against
// the real certbot and pebble validating for real: names are looked up through pebble's
// challenge test server, for pebble and the daemon alike, so a name the test points elsewhere
// fails validation, and one it points here (127.0.0.1, where certbot's standalone server
// answers the challenge) passes. Only systemctl is a stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "support/acme.h"
#include "support/answers.h"
#include "support/e2e.h"
#include "support/metrics.h"

namespace ingress::test {
namespace {

// How long each step may take to be seen.
constexpr auto kWait = 120s;

// A sample of the daemon's metrics, 0 when absent.
double sample(unsigned short port, const std::string& key) {
  const auto samples = parseMetrics(scrapeMetrics(port));
  if (!samples) return -1;
  auto it = samples->find(key);
  return it == samples->end() ? 0 : it->second;
}

class FallbackUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"certbot", "pebble", "pebble-challtestsrv", "unshare"}) {
      ASSERT_NE(findOnPath(tool), "") << tool << " is not installed (scripts/install-deps)";
    }
    ASSERT_TRUE(dns_.ready()) << dns_.failure();
    pebble_ =
        std::make_unique<Pebble>(PebbleOptions{.dnsServer = dns_.server(), .alwaysValid = false});
    ASSERT_TRUE(pebble_->ready()) << pebble_->failure();
    writeText(root_ / "root.pem", pebble_->rootPEM());
    std::filesystem::create_symlink(std::string(INGRESS_STUBS_DIR) + "/stub", bin_ / "systemctl");
    domain_ = uniqueTestDomain("upgrade");
    metricsPort_ = freePort();
  }

  void TearDown() override {
    daemon_.reset();
    removeCertbotFiles(domain_);
    pebble_.reset();
  }

  // The daemon on the folders of this test (so that a restart finds them again), looking
  // names up through the challenge test server.
  void startDaemon() {
    daemon_.reset();
    daemon_ = std::make_unique<Daemon>(
        panel_,
        Env{{"PATH", bin_.path() + ":" + currentEnv()["PATH"]},
            {"SEVLO_CONFIG_DIR", node_ / "sites"},
            {"SELF_SIGNED_CERT_DIR", node_ / "certs"},
            {"NODE_STATE_DIR", node_ / "state"},
            {"STUB_RECORD_DIR", node_.path()},
            {"REQUESTS_CA_BUNDLE", pebble_->tlsCAFile()},
            {"CERTBOT_SEVLO_CONNECTOR_ARGS", pebble_->certbotArgs()},
            {"CERTBOT_ACCOUNT_EMAIL", "ops@example.test"},
            {"NODE_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort_)},
            {"CERTBOT_UPGRADE_FALLBACK", "on"},
            {"CERTBOT_UPGRADE_CHECK_SECONDS", "1"},
            {"CERTBOT_UPGRADE_SCHEDULE", "2s"},
            {"NODE_PUBLIC_ADDRS", "127.0.0.1"}},
        std::vector<std::string>{}, withResolvConf(dns_.resolvConf()));
    ASSERT_TRUE(daemon_->waitListening()) << daemon_->log();
  }

  std::string configure() {
    const std::string body = R"({"app_id":"shop","domain":")" + domain_ +
                             R"(","compute_private_ip":"10.0.0.9","local_port":8080})";
    auto r = request(daemon_->port(), "POST", "/v1/ssl/configure", panel_.token(), body, 250s);
    return r ? r->body : "no answer";
  }
  std::string siteFile() { return readText(node_ / "sites/shop.conf"); }
  double metric(const std::string& key) { return sample(metricsPort_, key); }

  ChallengeDNS dns_;
  DevPanel panel_;
  TempDir bin_;
  TempDir root_;
  TempDir node_;
  std::unique_ptr<Pebble> pebble_;
  std::unique_ptr<Daemon> daemon_;
  std::string domain_;
  unsigned short metricsPort_ = 0;
};

TEST_F(FallbackUpgrade, ServesLetsEncryptOnceTheNamePointsHereWithNoCertbotRunBefore) {
  ASSERT_TRUE(dns_.point(domain_, "127.0.0.2"));  // elsewhere: nothing answers the challenge
  startDaemon();
  const std::string fallback = configure();
  ASSERT_NE(fallback.find("Let's Encrypt unavailable; using self-signed certificate until DNS is "
                          "ready"),
            std::string::npos)
      << fallback << daemon_->log();
  const std::string selfSignedSite = siteFile();
  ASSERT_NE(selfSignedSite.find("ssl_certificate " + node_ / "certs/" + domain_ + ".crt;"),
            std::string::npos)
      << selfSignedSite;
  ASSERT_TRUE(pathExists(node_ / "state/upgrades.json"));

  // Looks every second find the name elsewhere, and certbot is not run again.
  const std::string notReady =
      "tamrel_ingressd_certificate_upgrade_attempts_total{outcome=\"dns_"
      "not_ready\"}";
  ASSERT_TRUE(eventually([&] { return metric(notReady) >= 3; }, kWait)) << daemon_->log();
  EXPECT_EQ(metric("tamrel_ingressd_certbot_runs_total{outcome=\"failure\"}"), 1);
  EXPECT_EQ(metric("tamrel_ingressd_certificate_upgrades_waiting{}"), 1);

  // A restart in the middle: the record is read back and the looks go on.
  startDaemon();
  ASSERT_TRUE(eventually([&] { return metric(notReady) >= 2; }, kWait)) << daemon_->log();
  EXPECT_EQ(metric("tamrel_ingressd_certbot_runs_total{outcome=\"failure\"}"), 0);
  EXPECT_EQ(siteFile(), selfSignedSite);

  // DNS fixed: within a look and one certbot run the site names its Let's Encrypt pair.
  const std::string live = std::string(kLetsEncryptDir) + "/live/" + domain_;
  const auto fixed = std::chrono::steady_clock::now();
  ASSERT_TRUE(dns_.point(domain_, "127.0.0.1"));
  ASSERT_TRUE(eventually([&] { return siteFile().find(live) != std::string::npos; }, kWait))
      << daemon_->log();
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - fixed);
  std::cout << "from the DNS fix to the site on its Let's Encrypt pair: " << took.count() << " s\n";
  // The look ends once the restart after the write is through.
  EXPECT_TRUE(eventually(
      [&] {
        return metric("tamrel_ingressd_certificate_upgrade_attempts_total{outcome=\"upgraded\"}") ==
               1;
      },
      kWait));
  EXPECT_EQ(metric("tamrel_ingressd_certificate_upgrades_waiting{}"), 0);
  EXPECT_EQ(metric("tamrel_ingressd_certbot_runs_total{outcome=\"success\"}"), 1);
  EXPECT_EQ(metric("tamrel_ingressd_certbot_runs_total{outcome=\"failure\"}"), 0);
  EXPECT_EQ(commandOutput("openssl verify -CAfile " + (root_ / "root.pem") + " -untrusted " + live +
                          "/chain.pem " + live + "/cert.pem"),
            live + "/cert.pem: OK\n");
  EXPECT_NE(daemon_->log().find("certificate upgrade of site shop: " + domain_ +
                                " now served with their Let's Encrypt certificate"),
            std::string::npos)
      << daemon_->log();
  std::cout << "the daemon's log, after the restart:\n" << daemon_->log();

  // What the panel's own configure renders now, certbot succeeding, is the same file.
  const std::string upgraded = siteFile();
  EXPECT_EQ(configure(), kLetsEncryptAnswer) << daemon_->log();
  EXPECT_EQ(siteFile(), upgraded);
  EXPECT_TRUE(readText(node_ / "state/upgrades.json").ends_with("\n  \"sites\": {}\n}"));
}

// Off (the default): a fallback is not recorded, and nothing runs on its own.
TEST(FallbackUpgradeOff, NothingIsRecordedAndNothingRuns) {
  DevPanel panel;
  // The shortest looks and back-off there are, were the upgrade on.
  Daemon daemon(panel,
                {{"CERTBOT_UPGRADE_CHECK_SECONDS", "1"}, {"CERTBOT_UPGRADE_SCHEDULE", "1s"}});
  ASSERT_TRUE(daemon.waitListening()) << daemon.log();
  writeText(daemon.recordDir() + "/certbot.exit", "1");
  auto r = request(daemon.port(), "POST", "/v1/ssl/configure", panel.token(),
                   R"({"app_id":"shop","domain":"shop.example.test",)"
                   R"("compute_private_ip":"10.0.0.9","local_port":8080})");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("until DNS is ready"), std::string::npos) << r->body;
  // What is checked is an absence: two of those look intervals, and no trace of the upgrade.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(pathExists(daemon.stateDir()));
  EXPECT_EQ(daemon.log().find("move to Let's Encrypt by themselves"), std::string::npos)
      << daemon.log();
  const std::string calls = readText(daemon.recordDir() + "/certbot.calls");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
}

}  // namespace
}  // namespace ingress::test
