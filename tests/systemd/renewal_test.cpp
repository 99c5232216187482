// Twenty certificates renewed in one certbot run, under the real service manager: the web
// server (the stand-in unit `sevlo`, with systemd's default start limit, serving each site's
// certificate by SNI as it loaded it) is started once for the whole run and never reaches its
// start limit. The daemon, certbot and pebble run on the host, certbot's folders private to the
// test (a mount namespace the daemon runs in) and seen by the container at /etc/letsencrypt;
// the daemon drives the container's unit through a systemctl that reaches it, as
// tests/systemd/restart_test.cpp does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/acme.h"
#include "support/answers.h"
#include "support/e2e.h"
#include "support/sevlo_standin.h"
#include "support/systemd_container.h"

namespace ingress::test {
namespace {

using Seconds = std::chrono::duration<double>;

constexpr int kSites = 20;

class RenewalsUnderSystemd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"certbot", "pebble"}) {
      ASSERT_NE(findOnPath(tool), "") << tool << " is not installed (scripts/install-deps)";
    }
    ASSERT_TRUE(folders_.ready()) << folders_.failure();
    pebble_ = std::make_unique<Pebble>();
    ASSERT_TRUE(pebble_->ready()) << pebble_->failure();
    container_ = std::make_unique<SystemdContainer>(std::vector<ContainerBind>{
        {sevloDir_.path(), "/etc/sevlo"}, {folders_.letsEncryptDir(), "/etc/letsencrypt"}});
    ASSERT_TRUE(container_->ready()) << container_->failure();
    ASSERT_EQ(startStandIn(*container_, "sevlo-reload.service"), "");
    // The restart window as shipped; the files looked at every second, applied after 2 s.
    daemon_ = std::make_unique<Daemon>(
        panel_,
        Env{{"PATH", container_->shimDir() + ":" + currentEnv()["PATH"]},
            {"SEVLO_CONFIG_DIR", sevloDir_ / "sites-enabled"},
            {"SEVLO_RESTART_BURST", ""},
            {"REQUESTS_CA_BUNDLE", pebble_->tlsCAFile()},
            {"CERTBOT_SEVLO_CONNECTOR_ARGS", pebble_->certbotArgs() + " --key-type ecdsa"},
            {"CERTBOT_ACCOUNT_EMAIL", "ops@example.test"},
            {"SEVLO_CERTIFICATE_POLL_INTERVAL", "1"},
            {"SEVLO_CERTIFICATE_SETTLE_TIME", "2"}},
        std::vector<std::string>{}, folders_.launcher());
    ASSERT_TRUE(daemon_->waitListening()) << daemon_->log();
  }

  std::string configure(const std::string& app, const std::string& domain) {
    auto r = request(daemon_->port(), "POST", "/v1/ssl/configure", panel_.token(),
                     R"({"app_id":")" + app + R"(","domain":")" + domain +
                         R"(","compute_private_ip":"127.0.0.1","local_port":3000})",
                     250s);
    return r ? r->body : "no answer";
  }

  // The serial of each domain's certificate file, and of the one the web server serves it.
  std::vector<std::string> servedSerials(const std::vector<std::string>& domains) const {
    std::vector<std::string> out;
    container_->inNetwork([&] {
      for (const std::string& d : domains) out.push_back(servedSerial({"127.0.0.1", 8443}, d));
    });
    return out;
  }
  std::vector<std::string> fileSerials(const std::vector<std::string>& domains) const {
    std::vector<std::string> out;
    for (const std::string& d : domains) out.push_back(folders_.certificateSerial(d));
    return out;
  }
  int applies() const {
    const std::string log = daemon_->log();
    int n = 0;
    for (auto at = log.find(" applied (systemctl restart sevlo)"); at != std::string::npos;
         at = log.find(" applied (systemctl restart sevlo)", at + 1)) {
      ++n;
    }
    return n;
  }

  TempDir sevloDir_;
  DevPanel panel_;
  PrivateCertbotFolders folders_;
  std::unique_ptr<Pebble> pebble_;
  std::unique_ptr<SystemdContainer> container_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(RenewalsUnderSystemd, TwentyRenewalsInOneRunStartTheWebServerOnce) {
  // One certificate obtained through the node API; nineteen more lineages made from it as
  // certbot lays them out (archive, live links, renewal configuration), which certbot renews
  // as its own: an issuance each would cost minutes.
  std::vector<std::string> domains;
  for (int i = 0; i < kSites; ++i) domains.push_back(uniqueTestDomain("bulk" + std::to_string(i)));
  ASSERT_EQ(configure("app-0", domains[0]), kLetsEncryptAnswer) << daemon_->log();
  std::string copies = "set -e; cd /etc/letsencrypt; s=" + domains[0] + "; for n in";
  for (int i = 1; i < kSites; ++i) copies += " " + domains[i];
  copies +=
      "; do cp -a archive/$s archive/$n; mkdir live/$n; for f in cert chain fullchain privkey; "
      "do ln -s ../../archive/$n/${f}1.pem live/$n/$f.pem; done; "
      "sed \"s/$s/$n/g\" renewal/$s.conf >renewal/$n.conf; done";
  const auto [copied, copyOutput] = folders_.run(copies);
  ASSERT_EQ(copied, 0) << copyOutput;
  // Their sites, configured at once: they share the restarts.
  std::vector<std::thread> clients;
  std::vector<std::string> answers(kSites);
  for (int i = 1; i < kSites; ++i) {
    clients.emplace_back([&, i] {
      auto r = request(daemon_->port(), "POST", "/v1/ingress/configure", panel_.token(),
                       R"({"app_id":"app-)" + std::to_string(i) + R"(","domain":")" + domains[i] +
                           R"(","compute_private_ip":"127.0.0.1","local_port":3000})",
                       120s);
      answers[i] = r ? r->body : "no answer";
    });
  }
  for (auto& c : clients) c.join();
  for (int i = 1; i < kSites; ++i) ASSERT_EQ(answers[i], kConfigured) << domains[i];
  ASSERT_EQ(servedSerials(domains), fileSerials(domains));
  // The routes' own restarts took their certificates in: nothing was applied besides them.
  EXPECT_EQ(applies(), 0) << daemon_->log();

  // The unit's state, watched through the whole renewal.
  std::atomic<bool> watching{true};
  std::set<std::string> states;
  std::thread watcher([&] {
    while (watching) {
      states.insert(standInState(*container_));
      std::this_thread::sleep_for(100ms);
    }
  });
  const int startsBefore = standInStarts(*container_);
  const std::vector<std::string> before = fileSerials(domains);
  const auto renewing = std::chrono::steady_clock::now();
  const auto [status, output] = folders_.renewAll(pebble_->tlsCAFile());
  const auto renewed = std::chrono::steady_clock::now();
  ASSERT_EQ(status, 0) << output;
  const std::vector<std::string> after = fileSerials(domains);
  for (int i = 0; i < kSites; ++i) EXPECT_NE(after[i], before[i]) << domains[i];

  const bool served = eventually([&] { return servedSerials(domains) == after; }, 120s);
  const auto servedAt = std::chrono::steady_clock::now();
  // A look or two more: nothing else follows.
  std::this_thread::sleep_for(5s);
  watching = false;
  watcher.join();
  EXPECT_TRUE(served) << daemon_->log();
  const int starts = standInStarts(*container_) - startsBefore;
  EXPECT_GE(starts, 1);
  EXPECT_LE(starts, 2) << "at most two when the run straddles the settle time";
  EXPECT_EQ(applies(), starts) << daemon_->log();
  for (const std::string& state : states) {
    EXPECT_EQ(state.find("start-limit-hit"), std::string::npos) << state;
  }
  EXPECT_TRUE(standInState(*container_).starts_with("active/")) << standInState(*container_);

  std::string seen;
  for (const std::string& state : states) seen += " " + state;
  const std::string line = std::to_string(kSites) + " renewals in one certbot run (" +
                           std::to_string(Seconds(renewed - renewing).count()) +
                           " s): " + std::to_string(starts) + " start(s) of the unit, all served " +
                           std::to_string(Seconds(servedAt - renewed).count()) +
                           " s after the run ended (poll 1 s, settle 2 s); states seen:" + seen;
  std::cout << line << std::endl;
  RecordProperty("figures", line);
}

}  // namespace
}  // namespace ingress::test
