// Certificate changes on disk applied once per burst, on a clock that moves only when the test
// says: the sites' files in a recording host's memory, the web server's restarts recorded.
#include "cert/renewals.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pki.h"
#include "support/log_capture.h"
#include "support/recording_host.h"

namespace ingress {
namespace {

using namespace std::chrono_literals;
using test::RecordingHost;

constexpr auto kPoll = 30s;
constexpr auto kSettle = 10s;
constexpr std::string_view kLock = "/le/.certbot.lock";
constexpr std::string_view kLocks[] = {kLock};

std::string live(const std::string& domain, const std::string& file) {
  return "/le/live/" + domain + "/" + file;
}

// Sites on Let's Encrypt pairs in a recording host, the watch, the web server and the renewals
// over them, and a record of what was applied when.
class Rig {
 public:
  explicit Rig(int sites, std::vector<std::string> configTest = {}) {
    cfg_.configDir = "/sites";
    cfg_.certDir = "/certs";
    cfg_.restartBurst = 0;  // the window's own waits are the gate's tests
    cfg_.configTestCommand = std::move(configTest);
    web_ = std::make_unique<WebServer>(cfg_, host_);
    watch_ = std::make_unique<CertificateWatch>(
        host_,
        WatchFolders{.configDir = "/sites", .letsEncryptDir = "/le", .selfSignedDir = "/certs"});
    host_.addDirectory("/le");
    host_.addDirectory("/certs");
    for (int i = 0; i < sites; ++i) addSite(std::string(1, static_cast<char>('a' + i)));
    renewals_ = std::make_unique<Renewals>(
        *watch_, *web_, host_,
        RenewalSettings{.pollInterval = kPoll,
                        .settleTime = kSettle,
                        .firstRetryPause = 10s,
                        .applyText = web_->restartText(),
                        .webServerUnit = "sevlo",
                        .certbotLockFiles = kLocks,
                        .applied = [this](const std::vector<WatchedSite>& sites) {
                          std::string apps;
                          for (const WatchedSite& s : sites) apps += s.app;
                          applied_.push_back(elapsed().count() / 1'000'000'000);
                          appliedApps_.push_back(apps);
                        }});
    web_->observeRestarts(renewals_.get());
    start_ = host_.clock().steadyNow();
  }

  RecordingHost& host() { return host_; }
  WebServer& web() { return *web_; }
  Renewals& renewals() { return *renewals_; }
  Clock::Duration elapsed() { return host_.clock().steadyNow() - start_; }

  void addSite(const std::string& app) {
    const std::string domain = app + ".test";
    renew(app);
    host_.addFile("/sites/" + app + ".conf",
                  "server {\n  listen 443 ssl http2;\n  server_name " + domain + " www." + domain +
                      ";\n  ssl_certificate " + live(domain, "fullchain.pem") +
                      ";\n  ssl_certificate_key " + live(domain, "privkey.pem") + ";\n}\n");
  }

  // What certbot does for a lineage: a new pair in the archive, the live links moved to it.
  void renew(const std::string& app) {
    const testpki::Issued pair = testpki::selfSigned({.commonName = app + ".test"});
    putPair(app, pair.certPEM, pair.keyPEM);
  }
  void putPair(const std::string& app, const std::string& cert, const std::string& key) {
    const std::string domain = app + ".test";
    const std::string n = std::to_string(++versions_[app]);
    const std::string archive = "/le/archive/" + domain + "/";
    host_.addFile(archive + "fullchain" + n + ".pem", cert);
    host_.addFile(archive + "privkey" + n + ".pem", key);
    host_.addLink(live(domain, "fullchain.pem"), archive + "fullchain" + n + ".pem");
    host_.addLink(live(domain, "privkey.pem"), archive + "privkey" + n + ".pem");
  }

  // Runs the looks as the renewals' thread would, each when the last one said, and `events` at
  // their times (before a look due at the same time), for `span` from now.
  void run(std::vector<std::pair<Clock::Duration, std::function<void(Rig&)>>> events,
           Clock::Duration span) {
    start_ = host_.clock().steadyNow();
    std::size_t nextEvent = 0;
    Clock::TimePoint nextCheck = host_.clock().steadyNow();
    for (;;) {
      const Clock::TimePoint eventAt =
          nextEvent < events.size() ? start_ + events[nextEvent].first : Clock::TimePoint::max();
      const Clock::TimePoint at = std::min(eventAt, nextCheck);
      if (at > start_ + span) break;
      host_.clock().advance(at - host_.clock().steadyNow());
      if (eventAt <= nextCheck) {
        events[nextEvent++].second(*this);
      } else {
        nextCheck = renewals_->check();
      }
    }
  }

  int restarts() const {
    int n = 0;
    for (const std::string& run : host_.runs()) n += run == "run systemctl restart sevlo";
    return n;
  }
  const std::vector<long>& appliedAt() const { return applied_; }
  const std::vector<std::string>& appliedApps() const { return appliedApps_; }

 private:
  NodeSettings cfg_;
  RecordingHost host_;
  std::unique_ptr<WebServer> web_;
  std::unique_ptr<CertificateWatch> watch_;
  std::unique_ptr<Renewals> renewals_;
  std::map<std::string, int> versions_;
  Clock::TimePoint start_;
  std::vector<long> applied_;  // seconds from the start
  std::vector<std::string> appliedApps_;
};

// The renewals' own log entries.
std::vector<std::string> renewalEntries(const LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& e : log.entries()) {
    if (e.starts_with("certificate")) out.push_back(e.substr(0, e.find_last_not_of('\n') + 1));
  }
  return out;
}

using Events = std::vector<std::pair<Clock::Duration, std::function<void(Rig&)>>>;

std::function<void(Rig&)> renew(const std::string& app) {
  return [app](Rig& r) { r.renew(app); };
}

TEST(Renewals, AppliesEachBurstOnceWhenItHasSettled) {
  const std::string twenty = "abcdefghijklmnopqrst";
  Events burst;
  // certbot renews twenty lineages one after another, across three looks.
  for (std::size_t i = 0; i < twenty.size(); ++i) {
    burst.emplace_back(25s + std::chrono::seconds(i), renew(std::string(1, twenty[i])));
  }
  const std::string garbage =
      "certificate files of site a (a.test) changed but cannot be loaded, so no certificate "
      "change is applied until they can: ";
  struct Case {
    std::string name;
    Events events;
    std::vector<long> appliedAt;  // seconds
    std::vector<std::string> apps;
    int restarts;
    std::vector<std::string> log;
  } cases[] = {
      {"one renewal: seen at the next look, applied once it has settled",
       {{5s, renew("a")}},
       {40},
       {"a"},
       1,
       {"certificate changes of 1 site applied (systemctl restart sevlo): a (a.test)"}},
      {"twenty renewals in one certbot run: one apply",
       burst,
       {60},
       {twenty},
       1,
       {"certificate changes of 20 sites applied (systemctl restart sevlo): a (a.test), b "
        "(b.test), c (c.test), d (d.test), e (e.test), f (f.test), g (g.test), h (h.test), i "
        "(i.test), j (j.test), and 10 more"}},
      {"a change while the first settles: the settle time starts over",
       {{5s, renew("a")}, {35s, renew("b")}},
       {50},
       {"ab"},
       1,
       {"certificate changes of 2 sites applied (systemctl restart sevlo): a (a.test), b "
        "(b.test)"}},
      {"certbot holds its lock: applied once it is free and the files have settled",
       {{0s, [](Rig& r) { r.host().holdLock(kLock); }},
        {5s, renew("a")},
        {93s, [](Rig& r) { r.host().holdLock(kLock, false); }}},
       {100},
       {"a"},
       1,
       {"certificate changes of 1 site applied (systemctl restart sevlo): a (a.test)"}},
      {"a route's restart while the change settles takes it in: no second restart",
       {{5s, renew("a")}, {35s, [](Rig& r) { ASSERT_TRUE(r.web().applyAfterChanges()); }}},
       {},
       {},
       1,
       {}},
      {"a site removed: its files are no longer watched",
       {{5s, renew("a")}, {20s, [](Rig& r) { ASSERT_TRUE(r.host().removeFile("/sites/a.conf")); }}},
       {},
       {},
       0,
       {}},
      {"a garbage certificate: logged once, holding every change back until it is fixed",
       {{5s, [](Rig& r) { r.putPair("a", "garbage", "garbage"); }},
        {5s, renew("b")},
        {100s, renew("a")}},
       {110},
       {"ab"},
       1,
       {garbage + "/le/live/a.test/fullchain.pem: not a certificate (no PEM certificate)",
        "certificate changes of 2 sites applied (systemctl restart sevlo): a (a.test), b "
        "(b.test)"}},
      {"a key of another certificate",
       {{5s,
         [](Rig& r) {
           r.putPair("a", testpki::selfSigned({.commonName = "a.test"}).certPEM,
                     testpki::selfSigned({.commonName = "a.test"}).keyPEM);
         }}},
       {},
       {},
       0,
       {garbage + "/le/live/a.test/privkey.pem: the private key does not belong to the "
                  "certificate"}},
      {"a link that leads outside certbot's folder",
       {{5s,
         [](Rig& r) {
           r.host().addFile("/tmp/planted.pem", "x");
           r.host().addLink(live("a.test", "fullchain.pem"), "/tmp/planted.pem");
         }}},
       {},
       {},
       0,
       {garbage + "/le/live/a.test/fullchain.pem: leads to /tmp/planted.pem, outside /le"}},
      {"a link loop",
       {{5s,
         [](Rig& r) {
           r.host().addLink(live("a.test", "fullchain.pem"), "/le/live/a.test/loop.pem");
           r.host().addLink("/le/live/a.test/loop.pem", live("a.test", "fullchain.pem"));
         }}},
       {},
       {},
       0,
       {garbage + "stat /le/live/a.test/fullchain.pem: Too many levels of symbolic links"}},
      {"a certificate gone",
       {{5s, [](Rig& r) { ASSERT_TRUE(r.host().removeFile(live("a.test", "fullchain.pem"))); }}},
       {},
       {},
       0,
       {garbage + "stat /le/live/a.test/fullchain.pem: No such file or directory"}},
      {"a failed apply is tried again after growing pauses",
       {{0s,
         [](Rig& r) {
           for (int i = 0; i < 2; ++i) {
             r.host().scriptRun("systemctl", {.status = fail("exit status 1"), .exitStatus = 1});
           }
         }},
        {5s, renew("a")}},
       {70},
       {"a"},
       3,
       {"certificate changes of 1 site not applied: systemctl restart sevlo failed: exit status "
        "1; trying again in 10 s: a (a.test)",
        "certificate changes of 1 site not applied: systemctl restart sevlo failed: exit status "
        "1; trying again in 20 s: a (a.test)",
        "certificate changes of 1 site applied (systemctl restart sevlo): a (a.test)"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LogCapture log;
    Rig rig(20);
    rig.run(c.events, 200s);
    EXPECT_EQ(rig.appliedAt(), c.appliedAt);
    EXPECT_EQ(rig.appliedApps(), c.apps);
    EXPECT_EQ(rig.restarts(), c.restarts);
    EXPECT_EQ(renewalEntries(log), c.log);
  }
}

// A certificate renewed after the web server last started, while the daemon was not running
// (an upgrade), is applied once it has settled; one renewed before, not.
TEST(Renewals, FilesChangedSinceTheWebServerStartedAreApplied) {
  const LogCapture log;
  Rig rig(2);
  test::FakeClock& clock = rig.host().clock();
  const Timestamp written = clock.now();
  clock.advance(1h);
  rig.renew("b");
  rig.host().setUnitStartTime({.seconds = written.seconds + 1800});
  rig.run({}, 60s);
  EXPECT_EQ(rig.appliedAt(), (std::vector<long>{10}));
  EXPECT_EQ(rig.appliedApps(), (std::vector<std::string>{"b"}));
  EXPECT_EQ(renewalEntries(log),
            (std::vector<std::string>{
                "certificate changes of 1 site applied (systemctl restart sevlo): b (b.test)"}));
}

// With a config test set it runs before the apply; a refusal restarts nothing and is tried
// again later.
TEST(Renewals, TheConfigTestRunsFirst) {
  const LogCapture log;
  Rig rig(1, {"sevlo", "-t"});
  rig.host().scriptRun("sevlo", {.status = fail("exit status 1"), .exitStatus = 1});
  rig.run({{5s, renew("a")}}, 60s);
  EXPECT_EQ(rig.host().runs(), (std::vector<std::string>{"run sevlo -t", "run sevlo -t",
                                                         "run systemctl restart sevlo"}));
  EXPECT_EQ(rig.appliedAt(), (std::vector<long>{50}));
  EXPECT_EQ(renewalEntries(log).front(),
            "certificate changes of 1 site not applied: Sevlo config test failed: exit status 1; "
            "trying again in 10 s: a (a.test)");
}

// On its own thread, the renewals wait on the clock between looks, a route's restart on
// another thread takes a waiting change in, and a stop ends the thread.
TEST(Renewals, ConcurrentWithARouteRestartOnItsOwnThread) {
  Rig rig(2);
  rig.renewals().start();
  // The thread waits on the clock again (after the clock moved it on).
  const auto waiting = [&rig] { return rig.host().clock().awaitWaiters(1); };
  ASSERT_TRUE(waiting());  // the first look, then waiting for the next
  rig.renew("a");
  rig.host().clock().advance(kPoll);
  ASSERT_TRUE(waiting());  // a's change seen, settling
  std::thread route([&rig] { EXPECT_TRUE(rig.web().applyAfterChanges()); });
  route.join();
  rig.host().clock().advance(kSettle);
  ASSERT_TRUE(waiting());  // nothing waits: the route's restart took it in
  rig.renew("b");
  rig.host().clock().advance(kPoll);
  ASSERT_TRUE(waiting());
  rig.host().clock().advance(kSettle);
  ASSERT_TRUE(waiting());  // b applied
  rig.renewals().stop();
  EXPECT_EQ(rig.restarts(), 2);
  EXPECT_EQ(rig.appliedApps(), (std::vector<std::string>{"b"}));
}

}  // namespace
}  // namespace ingress
