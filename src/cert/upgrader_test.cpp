// Fallback sites moving to Let's Encrypt without the panel, against a recorder, a resolver the
// test controls and the recorder's fake clock: the panel's configure records the site, looks
// check its names, back off, keep to each name's budget and put the site into force.
#include "cert/upgrader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cert/routes.h"
#include "core/timestamp.h"
#include "site/routes.h"
#include "site/sync.h"
#include "support/fake_address_lookup.h"
#include "support/log_capture.h"
#include "support/openssl_output.h"
#include "support/recording_host.h"

namespace ingress {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using test::FakeAddressLookup;
using test::RecordingHost;

constexpr std::string_view kBody =
    R"({"app_id":"shop","domain":"shop.example.com","compute_private_ip":"10.0.0.7",)"
    R"("local_port":3000})";
constexpr std::string_view kFallbackAnswer =
    R"({"data":{"certificate_until":"@UNTIL@","ssl_managed_by":"self_signed",)"
    R"("ssl_status":"self_signed","warning":"@WARNING@"},"error":null,)"
    R"("message":"SSL configured","status":"success","task_id":""})"
    "\n";
const std::string kSite = "/sites/shop.conf";
const std::string kLive = "/etc/letsencrypt/live/shop.example.com/";
const std::string kCertbot =
    "run certbot certonly --authenticator sevlo --sevlo --email admin@tamrel.invalid --agree-tos "
    "--no-eff-email --non-interactive -d shop.example.com";
const HostCommandRun kChallengeFailed{fail("exit status 1"),
                                      "Certbot failed to authenticate some domains\n", 1};

NodeSettings upgrading(std::vector<seconds> schedule = {minutes(1), minutes(10), minutes(100),
                                                        hours(24)}) {
  return NodeSettings{.configDir = "/sites",
                      .certDir = "/certs",
                      .restartBurst = 0,
                      .stateDir = "/state",
                      .upgradeFallback = true,
                      .upgradeSchedule = std::move(schedule),
                      .publicAddresses = {"192.0.2.2"}};
}

// A node with the upgrade on, on a recorder.
class RecordedNode {
 public:
  explicit RecordedNode(NodeSettings settings = upgrading()) : cfg(std::move(settings)) {
    web.onSiteFileRemoved([this](const std::string& path) { book->siteFileRemoved(path); });
  }

  UpgradeTime now() { return upgradeNow(host.clock()); }

  // The panel's /v1/ssl/configure of `body`, with the upgrade on.
  std::string configure(std::string_view body = kBody) {
    // What openssl leaves should the configure fall back (a recorded run here).
    test::addOpensslOutput(host, "/certs", {"shop.example.com"});
    Response w;
    handleSSLConfigure(cfg, host, web, Request{.body = std::string(body)}, w, book.get());
    return w.body;
  }

  // Every look due now, as the scheduler makes them.
  std::vector<UpgradeOutcome> lookNow() {
    std::vector<UpgradeOutcome> outcomes;
    const UpgradeContext ctx{.cfg = cfg, .host = host, .web = web, .lookup = dns, .book = *book};
    for (const UpgradeTask& task : book->due(now())) {
      const UpgradeLook look = lookAtWaitingSite(ctx, task);
      if (look.outcome) outcomes.push_back(*look.outcome);
      book->settle(task, look);
    }
    return outcomes;
  }

  // Moves the clock from look to look until `until`, looking each time; the times certbot ran.
  std::vector<seconds> lookUntil(UpgradeTime start, UpgradeTime until) {
    std::vector<seconds> ran;
    for (;;) {
      const std::optional<UpgradeTime> next = book->nextLook();
      if (!next || *next > until) break;
      if (*next > now()) host.clock().advance(*next - now());
      const std::size_t before = host.runs().size();
      lookNow();
      for (std::size_t i = before; i < host.runs().size(); ++i) {
        if (host.runs()[i].starts_with("run certbot")) ran.push_back(now() - start);
      }
    }
    return ran;
  }

  std::size_t certbotRuns() {
    std::size_t n = 0;
    for (const std::string& run : host.runs()) n += run.starts_with("run certbot") ? 1 : 0;
    return n;
  }

  void certbotFiles() {
    host.addFile(kLive + "fullchain.pem", "chain");
    host.addFile(kLive + "privkey.pem", "key");
  }

  NodeSettings cfg;
  RecordingHost host;
  FakeAddressLookup dns;
  WebServer web{cfg, host};
  std::unique_ptr<UpgradeBook> book = std::make_unique<UpgradeBook>(cfg, host);
};

class UpgraderTest : public ::testing::Test, public RecordedNode {};

// The common case: the names point elsewhere, so nothing is asked of the authority until they
// point here; then one certbot run, and the site file a successful configure would write.
TEST_F(UpgraderTest, NoCertbotWhileTheNamesPointElsewhereThenTheSiteFileOfASuccess) {
  LogCapture log;
  dns.point("shop.example.com", {"198.51.100.7"});
  host.scriptRun("certbot", kChallengeFailed);
  const std::string answer = configure();
  EXPECT_NE(answer.find("Let's Encrypt unavailable; using self-signed certificate until DNS is "
                        "ready"),
            std::string::npos)
      << answer;
  const std::string fallbackSite = host.file(kSite).value();
  ASSERT_NE(fallbackSite.find("ssl_certificate /certs/shop.example.com.crt;"), std::string::npos);
  ASSERT_EQ(book->state().sites.size(), 1u);

  // A day of looks, one a minute: not one certbot run.
  const UpgradeTime start = now();
  EXPECT_EQ(lookUntil(start, start + hours(24)), std::vector<seconds>{});
  EXPECT_EQ(certbotRuns(), 1u);  // the panel's own
  EXPECT_EQ(dns.asked().size(), 24u * 60 + 1);

  // DNS fixed: the next look, within a minute, runs certbot, and the site serves its pair.
  dns.point("shop.example.com", {"192.0.2.2"});
  certbotFiles();
  const std::size_t before = host.calls().size();
  host.clock().advance(book->nextLook().value() - now());
  EXPECT_EQ(lookNow(), std::vector<UpgradeOutcome>{UpgradeOutcome::kUpgraded});
  std::vector<std::string> calls = host.calls();
  calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
  EXPECT_EQ(calls,
            (std::vector<std::string>{kCertbot, "mkdir /sites 0750", "rewrite " + kSite + " 0640",
                                      "run systemctl restart sevlo", "mkdir /state 0750",
                                      "replace /state/upgrades.json 0640 drop"}));
  EXPECT_TRUE(book->state().sites.empty());

  // Byte for byte what the panel's configure renders after certbot's success.
  RecordingHost panel;
  panel.addFile(kLive + "fullchain.pem", "chain");
  panel.addFile(kLive + "privkey.pem", "key");
  WebServer panelWeb(cfg, panel);
  Response w;
  handleSSLConfigure(cfg, panel, panelWeb, Request{.body = std::string(kBody)}, w);
  EXPECT_EQ(host.file(kSite), panel.file(kSite));
  EXPECT_NE(host.file(kSite)->find("ssl_certificate " + kLive + "fullchain.pem;"),
            std::string::npos);

  const std::vector<std::string> entries = log.entries();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const std::string& e) {
                            return e.find("waits: shop.example.com resolves to 198.51.100.7") !=
                                   std::string::npos;
                          }),
            1)
      << log.text();
  EXPECT_EQ(std::count(entries.begin(), entries.end(),
                       "certificate upgrade of site shop: shop.example.com now served with their "
                       "Let's Encrypt certificate (on the self-signed fallback since "
                       "2027-03-01T10:00:00Z)\n"),
            1)
      << log.text();
}

// When certbot runs, by schedule and budget: the panel's failure at 0 starts the back-off;
// every look finds the names here and certbot failing.
TEST(UpgradeScheduleTest, FailuresBackOffAsConfiguredAndNeverPassFivePerHour) {
  struct Case {
    std::string name;
    std::vector<seconds> schedule;
    std::vector<seconds> panel;  // further panel configures, at these times
    seconds span;
    std::vector<seconds> certbot;  // every run: the panel's and the looks'
  };
  const Case cases[] = {
      {"the default steps, then once a day",
       {minutes(1), minutes(10), minutes(100), hours(24)},
       {},
       hours(72),
       {seconds(0), minutes(1), minutes(11), minutes(111), minutes(111) + hours(24),
        minutes(111) + hours(48)}},
      {"a minute each: five in the hour, then the oldest leaves it",
       {minutes(1)},
       {},
       minutes(66),
       {seconds(0), minutes(1), minutes(2), minutes(3), minutes(4), minutes(60), minutes(61),
        minutes(62), minutes(63), minutes(64)}},
      {"the panel's own failures count: it configures again at 30 s and 40 s",
       {minutes(1)},
       {seconds(30), seconds(40)},
       minutes(62),
       // After a configure the site's back-off starts over from it.
       {seconds(0), seconds(30), seconds(40), minutes(1) + seconds(40), minutes(2) + seconds(40),
        minutes(60), minutes(61), minutes(62)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeSettings cfg = upgrading(c.schedule);
    RecordingHost host;
    for (int i = 0; i < 200; ++i) host.scriptRun("certbot", kChallengeFailed);
    FakeAddressLookup dns;
    dns.point("shop.example.com", {"192.0.2.2"});
    WebServer web(cfg, host);
    UpgradeBook book(cfg, host);
    const UpgradeContext ctx{.cfg = cfg, .host = host, .web = web, .lookup = dns, .book = book};
    LogCapture log;
    const UpgradeTime start = upgradeNow(host.clock());
    std::vector<seconds> panel = c.panel;
    panel.insert(panel.begin(), seconds(0));
    std::vector<seconds> ran;
    auto certbotNow = [&] {
      std::size_t n = 0;
      for (const std::string& run : host.runs()) n += run.starts_with("run certbot") ? 1 : 0;
      return n;
    };
    for (;;) {
      UpgradeTime next = start + c.span + seconds(1);
      if (auto look = book.nextLook()) next = std::min(next, *look);
      const bool panelFirst = !panel.empty() && start + panel.front() <= next;
      if (panelFirst) next = start + panel.front();
      if (next > start + c.span) break;
      if (next > upgradeNow(host.clock())) host.clock().advance(next - upgradeNow(host.clock()));
      const std::size_t before = certbotNow();
      if (panelFirst) {
        panel.erase(panel.begin());
        test::addOpensslOutput(host, "/certs", {"shop.example.com"});
        Response w;
        handleSSLConfigure(cfg, host, web, Request{.body = std::string(kBody)}, w, &book);
      } else {
        for (const UpgradeTask& task : book.due(upgradeNow(host.clock()))) {
          book.settle(task, lookAtWaitingSite(ctx, task));
        }
      }
      for (std::size_t i = before; i < certbotNow(); ++i) {
        ran.push_back(upgradeNow(host.clock()) - start);
      }
    }
    EXPECT_EQ(ran, c.certbot);
    // The authority's rule itself: never more than five failures within an hour.
    for (std::size_t i = 5; i < ran.size(); ++i) EXPECT_GE(ran[i] - ran[i - 5], hours(1));
  }
}

// A configure for a name that has spent its hourly budget goes straight to the fallback, says
// why and when, and the site is recorded.
TEST_F(UpgraderTest, APanelRequestBeyondTheBudgetFallsBackWithoutCertbot) {
  LogCapture log;
  dns.point("shop.example.com", {"198.51.100.7"});
  for (int i = 0; i < 5; ++i) {
    host.scriptRun("certbot", kChallengeFailed);
    configure();
    host.clock().advance(minutes(1));
  }
  EXPECT_EQ(certbotRuns(), 5u);
  const std::string answer = configure();
  EXPECT_EQ(certbotRuns(), 5u);
  std::string want(kFallbackAnswer);
  want.replace(want.find("@UNTIL@"), 7, "2028-03-01T10:05:00Z");
  want.replace(want.find("@WARNING@"), 9,
               "Let's Encrypt not asked: shop.example.com has had 5 failed certbot runs within "
               "the hour, as many as the certificate authority allows; using self-signed "
               "certificate until the next attempt at 2027-03-01T11:00:00Z");
  EXPECT_EQ(answer, want);
  const UpgradeState state = book->state();
  const UpgradeRecord& record = state.sites.at("shop");
  EXPECT_EQ(record.certbotFailures, 0);
  EXPECT_EQ(record.waitingSince, UpgradeTime(seconds(test::FakeClock::fixedNow().seconds)));
  EXPECT_NE(log.text().find("certbot not run for shop.example.com: shop.example.com has had 5 "
                            "failed certbot runs within the hour"),
            std::string::npos)
      << log.text();
}

// The authority's own "retry after" holds the name, for the looks and the panel alike.
TEST_F(UpgraderTest, ARateLimitIsWaitedOutAsTheAuthoritySays) {
  LogCapture log;
  dns.point("shop.example.com", {"192.0.2.2"});
  host.scriptRun("certbot",
                 {fail("exit status 1"),
                  "An unexpected error occurred:\ntoo many failed authorizations (5) for "
                  "\"shop.example.com\" in the last 1h0m0s, retry after 2027-03-01 13:00:00 UTC: "
                  "see https://letsencrypt.org/docs/rate-limits/\n",
                  1});
  configure();
  const UpgradeTime start = now();
  EXPECT_EQ(lookUntil(start, start + hours(1)), std::vector<seconds>{});

  // The panel asks meanwhile: not sent to the authority either.
  const std::string answer = configure();
  EXPECT_NE(answer.find("Let's Encrypt not asked: the certificate authority limits requests for "
                        "shop.example.com until 2027-03-01T13:00:00Z; using self-signed "
                        "certificate until the next attempt at 2027-03-01T13:00:00Z"),
            std::string::npos)
      << answer;
  EXPECT_EQ(certbotRuns(), 1u);

  // At its end certbot runs again; a second refusal without a time holds it another hour.
  host.scriptRun("certbot", {fail("exit status 1"), "There were too many requests\n", 1});
  EXPECT_EQ(lookUntil(start, start + hours(3)), std::vector<seconds>{hours(3)});
  EXPECT_EQ(book->nextLook(), start + hours(4));
  EXPECT_NE(log.text().find("certificate upgrade of site shop: certbot failed for "
                            "shop.example.com (exit status 1), refused by the certificate "
                            "authority for a rate limit; next attempt at 2027-03-01T14:00:00Z"),
            std::string::npos)
      << log.text();
}

// A site file that is no longer the one the daemon wrote is left alone, and so is a site that
// has waited thirty days; both records stay until the panel configures the site again.
TEST_F(UpgraderTest, AChangedSiteFileOrThirtyDaysStopTheUpgrade) {
  struct Case {
    std::string name;
    std::function<void(RecordedNode&)> meanwhile;
    std::string stopped;
  };
  const Case cases[] = {
      {"changed by hand", [](RecordedNode& t) { t.host.addFile(kSite, "# the operator's own\n"); },
       "its site file /sites/shop.conf is not the one the daemon wrote for the fallback (changed "
       "since: by hand, or by a later /v1/ingress/configure)"},
      {"removed by hand", [](RecordedNode& t) { (void)t.host.removeFile(kSite); },
       "its site file /sites/shop.conf is gone"},
      {"thirty days pass", [](RecordedNode& t) { t.host.clock().advance(std::chrono::days(30)); },
       "no Let's Encrypt certificate in 30 days (the last failure: exit status 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedNode t;
    LogCapture log;
    t.dns.point("shop.example.com", {"198.51.100.7"});
    t.host.scriptRun("certbot", kChallengeFailed);
    t.configure();
    c.meanwhile(t);
    const std::optional<std::string> before = t.host.file(kSite);
    // The names now point here and certbot would succeed: still nothing is touched.
    t.dns.point("shop.example.com", {"192.0.2.2"});
    t.certbotFiles();
    EXPECT_EQ(t.lookNow(), std::vector<UpgradeOutcome>{});
    EXPECT_EQ(t.certbotRuns(), 1u);
    EXPECT_EQ(t.host.file(kSite), before);
    EXPECT_EQ(t.book->state().sites.at("shop").stopped, c.stopped);
    EXPECT_EQ(t.book->nextLook(), std::nullopt);
    EXPECT_EQ(t.book->waiting().at(0).nextAttempt, std::nullopt);
    EXPECT_EQ(log.entries().back(), "certificate upgrade of site shop stopped: " + c.stopped +
                                        "; the site stays as it is until the panel configures it "
                                        "again\n");
    // The panel's next configure (certbot failing again) starts it over.
    t.host.scriptRun("certbot", kChallengeFailed);
    t.configure();
    EXPECT_EQ(t.book->state().sites.at("shop").stopped, "");
    EXPECT_EQ(t.book->nextLook(), t.now());
  }
}

// A restart in the middle: the next daemon loads the record and the names' failures, and the
// back-off goes on where it was.
TEST_F(UpgraderTest, TheScheduleContinuesAcrossARestart) {
  LogCapture log;
  dns.point("shop.example.com", {"192.0.2.2"});
  host.scriptRun("certbot", kChallengeFailed);
  host.scriptRun("certbot", kChallengeFailed);
  configure();
  const UpgradeTime start = now();
  EXPECT_EQ(lookUntil(start, start + minutes(3)), std::vector<seconds>{minutes(1)});
  const UpgradeState before = book->state();

  book = UpgradeBook::load(cfg, host);
  EXPECT_EQ(book->state(), before);
  EXPECT_EQ(book->nextLook(), now());
  certbotFiles();
  EXPECT_EQ(lookUntil(start, start + hours(1)), std::vector<seconds>{minutes(11)});
  EXPECT_TRUE(book->state().sites.empty());
}

TEST_F(UpgraderTest, ADamagedStateFileIsSetAsideAndLogged) {
  LogCapture log;
  host.addFile("/state/upgrades.json", R"({"sites": {"shop": {"site": 1}}})");
  book = UpgradeBook::load(cfg, host);
  EXPECT_EQ(book->state(), UpgradeState{});
  EXPECT_EQ(host.calls(),
            std::vector<std::string>{"rename /state/upgrades.json "
                                     "/state/upgrades.json.set-aside-20270301T100000.000000000Z"});
  EXPECT_EQ(log.entries(),
            std::vector<std::string>{
                "upgrade state file /state/upgrades.json could not be loaded in full (site "
                "\"shop\": \"site\" is not an object); set aside as "
                "/state/upgrades.json.set-aside-20270301T100000.000000000Z\n"});
}

// What a save killed before its rename left in the state folder goes at the next start; the
// state file and anything not of a temporary's shape stay.
TEST_F(UpgraderTest, AKilledSavesTemporaryIsRemovedAtStart) {
  LogCapture log;
  host.addFile("/state/upgrades.json", "{}");
  host.addFile("/state/.tamrel-tmp-0123456789abcdefghij", "{\"sites\": {");
  host.addFile("/state/upgrades.json.bak", "{}");
  removeUpgradeStateLeftovers(cfg, host);
  EXPECT_EQ(host.calls(),
            std::vector<std::string>{"remove /state/.tamrel-tmp-0123456789abcdefghij"});
  EXPECT_EQ(log.entries(),
            std::vector<std::string>{"removed temporary upgrade state file "
                                     "/state/.tamrel-tmp-0123456789abcdefghij: left behind by an "
                                     "earlier run that ended mid-way\n"});
}

// Cleanup, /v1/ssl/remove-letsencrypt and any other configure of the site drop its record.
TEST_F(UpgraderTest, ThePanelsOtherRequestsDropTheRecord) {
  struct Case {
    std::string name;
    std::function<void(RecordedNode&)> request;
  };
  const Case cases[] = {
      {"cleanup",
       [](RecordedNode& t) {
         Response w;
         handleCleanup(t.cfg, t.host, t.web,
                       Request{.body = R"({"app_id":"shop","remove_app_config":true})"}, w);
       }},
      {"remove-letsencrypt",
       [](RecordedNode& t) {
         Response w;
         handleRemoveLetsEncrypt(t.cfg, t.host, t.web,
                                 Request{.body = R"({"domains":["SHOP.example.com"]})"}, w,
                                 t.book.get());
       }},
      {"a forced self-signed configure",
       [](RecordedNode& t) {
         t.configure(R"({"app_id":"shop","domain":"shop.example.com","force_self_signed":true,)"
                     R"("compute_private_ip":"10.0.0.7","local_port":3000})");
       }},
      {"a configure that gets its certificate", [](RecordedNode& t) { t.configure(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedNode t;
    LogCapture log;
    t.host.scriptRun("certbot", kChallengeFailed);
    t.configure();
    ASSERT_EQ(t.book->state().sites.size(), 1u);
    c.request(t);
    EXPECT_TRUE(t.book->state().sites.empty());
    EXPECT_EQ(t.book->nextLook(), std::nullopt);
    const std::vector<std::string> entries = log.entries();
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const std::string& e) {
                              return e.starts_with(
                                  "site shop no longer waits for a Let's Encrypt certificate: ");
                            }),
              1)
        << log.text();
  }
  // Another site's cleanup leaves it.
  RecordedNode t;
  LogCapture log;
  t.host.scriptRun("certbot", kChallengeFailed);
  t.configure();
  Response w;
  handleCleanup(t.cfg, t.host, t.web,
                Request{.body = R"({"app_id":"blog","remove_app_config":true})"}, w);
  EXPECT_EQ(t.book->state().sites.size(), 1u);
}

// The scheduler's thread makes the looks when they are due on the clock, and stops when asked.
TEST_F(UpgraderTest, TheSchedulerLooksWhenDueAndStops) {
  LogCapture log;
  dns.point("shop.example.com", {"198.51.100.7"});
  host.scriptRun("certbot", kChallengeFailed);
  configure();
  UpgradeScheduler scheduler(
      UpgradeContext{.cfg = cfg, .host = host, .web = web, .lookup = dns, .book = *book});
  scheduler.start();
  auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(milliseconds(10));
    return done();
  };
  ASSERT_TRUE(eventually([&] { return dns.asked().size() == 1; }));
  ASSERT_TRUE(host.clock().awaitWaiters(1));
  host.clock().advance(seconds(30));
  ASSERT_TRUE(host.clock().awaitWaiters(1));
  EXPECT_EQ(dns.asked().size(), 1u);
  dns.point("shop.example.com", {"192.0.2.2"});
  certbotFiles();
  host.clock().advance(seconds(30));
  ASSERT_TRUE(eventually([&] { return book->state().sites.empty(); }));
  EXPECT_EQ(certbotRuns(), 2u);
  scheduler.join();
}

}  // namespace
}  // namespace ingress
