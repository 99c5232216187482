// Renewed certificates reach the web server. The real certbot obtains a certificate from pebble
// through the node API, then renews it as its timer does (certbot.service's command, forced);
// the stand-in web server (tests/fixtures/systemd/sevlo_standin.py) serves each site's
// certificate by SNI as it loaded it at its last start or reload, and systemctl is a stand-in
// that reloads it. certbot's folders are the test's own (a private mount namespace, which the
// daemon and the stand-in run in too), so its renewal touches nothing else on the host.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "support/acme.h"
#include "support/answers.h"
#include "support/e2e.h"
#include "support/metrics.h"
#include "support/sevlo_standin.h"

namespace ingress::test {
namespace {

using Seconds = std::chrono::duration<double>;

// How long each step may take to be seen.
constexpr auto kWait = 60s;

class CertificateRenewals : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"certbot", "pebble"}) {
      ASSERT_NE(findOnPath(tool), "") << tool << " is not installed (scripts/install-deps)";
    }
    ASSERT_TRUE(folders_.ready()) << folders_.failure();
    pebble_ = std::make_unique<Pebble>();
    ASSERT_TRUE(pebble_->ready()) << pebble_->failure();
    standIn_ = std::make_unique<StandInProcess>(sites_.path(), folders_.launcher());
    ASSERT_TRUE(standIn_->ready()) << standIn_->failure();
  }

  // The daemon in certbot's private folders, restarting the stand-in, probing it, looking at
  // the certificate files every second and applying what stayed unchanged for 2 s.
  void startDaemon(const Env& extra) {
    daemon_.reset();
    metricsPort_ = freePort();
    Env env{{"PATH", standIn_->binDir() + ":" + currentEnv()["PATH"]},
            {"REQUESTS_CA_BUNDLE", pebble_->tlsCAFile()},
            {"CERTBOT_SEVLO_CONNECTOR_ARGS", pebble_->certbotArgs()},
            {"CERTBOT_ACCOUNT_EMAIL", "ops@example.test"},
            {"SEVLO_CONFIG_DIR", sites_.path()},
            {"NODE_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort_)},
            {"SEVLO_TLS_PROBE_ADDR", "127.0.0.1:" + std::to_string(standIn_->tls().port)},
            {"SEVLO_TLS_PROBE_INTERVAL", "2"},
            {"SEVLO_CERTIFICATE_POLL_INTERVAL", "1"},
            {"SEVLO_CERTIFICATE_SETTLE_TIME", "2"}};
    for (const auto& [k, v] : standIn_->env()) env[k] = v;
    for (const auto& [k, v] : extra) env[k] = v;
    daemon_ =
        std::make_unique<Daemon>(panel_, env, std::vector<std::string>{}, folders_.launcher());
    ASSERT_TRUE(daemon_->waitListening()) << daemon_->log();
  }

  std::string configure(const std::string& app, const std::string& domain) {
    auto r = request(daemon_->port(), "POST", "/v1/ssl/configure", panel_.token(),
                     R"({"app_id":")" + app + R"(","domain":")" + domain +
                         R"(","compute_private_ip":"10.0.0.9","local_port":8080})",
                     250s);
    return r ? r->body : "no answer";
  }

  // Renews every certificate in the test's folders, in one certbot run.
  void renew() {
    const auto [status, output] = folders_.renewAll(pebble_->tlsCAFile());
    ASSERT_EQ(status, 0) << output;
  }

  std::string servedSerialOf(const std::string& domain) const {
    return servedSerial(standIn_->tls(), domain);
  }

  int restarts() const {
    const std::string calls = readText(daemon_->recordDir() + "/systemctl.calls");
    return static_cast<int>(std::count(calls.begin(), calls.end(), '\n'));
  }
  // A sample of the metrics, or -1 while it is absent.
  double metric(const std::string& sample) const {
    const auto samples = parseMetrics(scrapeMetrics(metricsPort_));
    if (!samples) return -1;
    const auto it = samples->find(sample);
    return it == samples->end() ? -1 : it->second;
  }

  TempDir sites_;
  DevPanel panel_;
  PrivateCertbotFolders folders_;
  std::unique_ptr<Pebble> pebble_;
  std::unique_ptr<StandInProcess> standIn_;
  std::unique_ptr<Daemon> daemon_;
  unsigned short metricsPort_ = 0;
};

// With certificate changes not applied (off), a renewal stays on disk and the probe shows that
// the web server serves another certificate than the file; applied (the default), one apply
// puts it into force within the settle time and the poll interval.
TEST_F(CertificateRenewals, ARenewalIsServedAfterOneApply) {
  const std::string domain = uniqueTestDomain("renew");
  const std::string labels = "{app=\"shop\",domain=\"" + domain + "\"}";
  const std::string matches = "tamrel_ingressd_served_certificate_matches_file" + labels;

  // Before: the daemon does not apply certificate changes.
  startDaemon({{"SEVLO_APPLY_CERTIFICATE_CHANGES", "off"}});
  ASSERT_EQ(configure("shop", domain), kLetsEncryptAnswer) << daemon_->log();
  ASSERT_EQ(restarts(), 1);
  const std::string issued = folders_.certificateSerial(domain);
  ASSERT_EQ(servedSerialOf(domain), issued);
  ASSERT_TRUE(eventually([&] { return metric(matches) == 1; }, kWait)) << daemon_->log();
  renew();
  const std::string renewed = folders_.certificateSerial(domain);
  ASSERT_NE(renewed, issued);
  EXPECT_TRUE(eventually([&] { return metric(matches) == 0; }, kWait)) << daemon_->log();
  EXPECT_EQ(servedSerialOf(domain), issued);
  EXPECT_EQ(restarts(), 1);
  EXPECT_EQ(metric("tamrel_ingressd_certificate_changes_waiting{}"), -1);
  std::cout << "off: served serial after the renewal " << servedSerialOf(domain) << " (file "
            << renewed << "), " << restarts() - 1 << " restarts for it" << std::endl;

  // After: the default. The daemon's start takes the files as loaded; the next renewal is
  // applied.
  startDaemon({});
  const int before = restarts();
  const auto renewing = std::chrono::steady_clock::now();
  renew();
  const auto renewedAt = std::chrono::steady_clock::now();
  const std::string again = folders_.certificateSerial(domain);
  ASSERT_NE(again, renewed);
  ASSERT_TRUE(eventually([&] { return servedSerialOf(domain) == again; }, kWait)) << daemon_->log();
  const auto servedAt = std::chrono::steady_clock::now();
  // The stand-in serves the new certificate as soon as it has reloaded, a moment before
  // systemctl returns and the daemon logs the apply.
  EXPECT_TRUE(eventually(
      [&] {
        return daemon_->log().find(
                   "certificate changes of 1 site applied (systemctl restart "
                   "sevlo): shop (" +
                   domain + ")\n") != std::string::npos;
      },
      kWait))
      << daemon_->log();
  EXPECT_EQ(restarts(), before + 1) << daemon_->log();
  EXPECT_TRUE(eventually([&] { return metric(matches) == 1; }, kWait)) << daemon_->log();
  EXPECT_EQ(metric("tamrel_ingressd_certificate_applies_total{outcome=\"success\"}"), 1);
  EXPECT_EQ(metric("tamrel_ingressd_certificate_changes_waiting{}"), 0);
  // Nothing more follows.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(restarts(), before + 1);
  const std::string line = "on: served serial " + servedSerialOf(domain) + " (file " + again +
                           "), " + std::to_string(restarts() - before) + " restart; renewal run " +
                           std::to_string(Seconds(renewedAt - renewing).count()) +
                           " s, new certificate served " +
                           std::to_string(Seconds(servedAt - renewedAt).count()) +
                           " s after it ended (poll 1 s, settle 2 s)";
  std::cout << line << std::endl;
  RecordProperty("figures", line);
}

}  // namespace
}  // namespace ingress::test
