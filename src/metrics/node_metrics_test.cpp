/*
 * Drives NodeMetrics through its event interface and checks the text that exposition() returns.
 * The tests cover three things: events and scrape sources turn into the right sample lines,
 * figures not known yet are absent instead of 0, and series that should exist from the start do so
 * at 0. Each test uses its own temporary directory as the site configuration folder.
 */
#include "metrics/node_metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "core/build_info.h"
#include "support/e2e.h"

namespace ingress {
namespace {

using namespace std::chrono_literals;

// Matches a whole line by requiring a newline on both sides, so "x 1" is not found in "x 10" or in
// a longer name ending in x. The first line of the text has no newline before it and can't match.
bool has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

// Takes one scrape before any event and one after a known series of events, so both the starting
// state and the resulting values are checked.
TEST(NodeMetrics, EventsAndScrapeSourcesShowInTheText) {
  test::TempDir sites;
  NodeMetrics metrics(
      {.configDir = sites.path(), .letsEncryptLiveDir = "/nowhere"},
      {.tasksByStatus =
           [] {
             // Two hung and one completed task: the per-status series must show 2 and 1, and the
             // total 3.
             return std::map<std::string, std::size_t>{{"hung", 2}, {"completed", 1}};
           },
       .certbotQueueLength = [] { return std::uint64_t{3}; }});
  const std::string before = metrics.exposition();
  EXPECT_TRUE(has(before, "tamrel_ingressd_certbot_runs_total{outcome=\"success\"} 0")) << before;
  // No restart yet: the last-restart gauges are absent, so no alert reads a failure.
  EXPECT_EQ(before.find("tamrel_ingressd_webserver_last_restart_success{"), std::string::npos);
  // A trailing space would match an unlabelled sample and also the HELP and TYPE lines, so the
  // family has to be missing altogether.
  EXPECT_EQ(before.find("tamrel_ingressd_webserver_last_restart_success "), std::string::npos);
  // Nothing watched or probed yet: no gauges that would read as "nothing waits".
  EXPECT_EQ(before.find("tamrel_ingressd_certificate_changes_waiting "), std::string::npos);
  // The bare prefix covers all three probe families, which are appended only once a probe has been
  // recorded.
  EXPECT_EQ(before.find("tamrel_ingressd_served_certificate"), std::string::npos);

  NodeEvents& events = metrics;
  events.certbotTurnTaken(2s);
  // The outcome and the wait go to different metrics: the runs counter gains 1 under
  // lock_wait_exhausted, and the lock wait sum becomes 600.
  events.certbotRunEnded(CertbotOutcome::kLockWaitExhausted, 600s);
  events.selfSignedFallback();
  events.requestAnswered("/v1/health", 200);
  events.requestAnswered("/v1/health", 200);
  // The empty route is expected under the label "none".
  events.requestAnswered("", 400);
  // 3 ms lies between the first two bounds, so the 0.001 bucket must stay at 0 and the 0.005
  // bucket reach 1.
  events.handlerFinished("/v1/health", 3ms);
  // Two opened and one closed leave the gauge at 1.
  events.connectionOpened();
  events.connectionOpened();
  events.connectionClosed();
  events.connectionAtCap(CapAction::kEvicted);
  // The order matters: the failure comes last, so the last-restart gauge must read 0 while each
  // outcome's counter reads 1.
  events.webServerRestartEnded(RestartOutcome::kSuccess);
  events.webServerRestartEnded(RestartOutcome::kFailure);
  events.restartGateWaited(1500ms);
  events.certificateChangesWaiting(3, 1);
  events.certificateChangesApplied(RestartOutcome::kSuccess);
  events.servedCertificateProbed("shop", "shop.test",
                                 {.reached = true, .notAfter = 1900000000, .matchesFile = false});
  // Recorded and then forgotten, so no trace of this site may remain in the text.
  events.servedCertificateProbed("gone", "gone.test", {.reached = true, .matchesFile = true});
  events.servedCertificateForgotten("gone");
  // An empty reading stands for a site the probe did not reach.
  events.servedCertificateProbed("down", "down.test", {});

  const std::string text = metrics.exposition();
  const char* const notAfter =
      R"(tamrel_ingressd_served_certificate_not_after_timestamp_seconds{app="shop",domain=)"
      R"("shop.test"} 1900000000)";
  // Labels of registry metrics come out sorted by name, hence code before route and commit before
  // version. Samples built at scrape time keep the order in which they were given, here app and
  // then domain.
  for (
      const std::string& line : std::vector<std::string>{
          "tamrel_ingressd_certbot_runs_total{outcome=\"lock_wait_exhausted\"} 1",
          "tamrel_ingressd_certbot_self_signed_fallbacks_total 1",
          "tamrel_ingressd_certbot_queue_wait_seconds_sum 2",
          "tamrel_ingressd_certbot_lock_wait_seconds_sum 600",
          "tamrel_ingressd_certbot_queue_length 3",
          "tamrel_ingressd_http_requests_total{code=\"200\",route=\"/v1/health\"} 2",
          "tamrel_ingressd_http_requests_total{code=\"400\",route=\"none\"} 1",
          "tamrel_ingressd_http_handler_duration_seconds_bucket{route=\"/v1/health\",le=\"0.005\"} 1",
          "tamrel_ingressd_http_handler_duration_seconds_bucket{route=\"/v1/health\",le=\"0.001\"} 0",
          "tamrel_ingressd_http_connections_open 1",
          "tamrel_ingressd_http_connections_at_cap_total{action=\"evicted\"} 1",
          "tamrel_ingressd_webserver_restarts_total{outcome=\"failure\"} 1",
          "tamrel_ingressd_webserver_restarts_total{outcome=\"success\"} 1",
          "tamrel_ingressd_webserver_last_restart_success 0",
          "tamrel_ingressd_webserver_restart_gate_wait_seconds_count 1",
          "tamrel_ingressd_tasks{status=\"hung\"} 2",
          "tamrel_ingressd_tasks{status=\"completed\"} 1",
          "tamrel_ingressd_task_records 3",
          "tamrel_ingressd_build_info{commit=\"" + std::string(kCommit) + "\",version=\"" +
              std::string(kVersion) + "\"} 1",
          "tamrel_ingressd_certificate_changes_waiting 3",
          "tamrel_ingressd_certificate_changes_unusable 1",
          "tamrel_ingressd_certificate_applies_total{outcome=\"success\"} 1",
          "tamrel_ingressd_certificate_applies_total{outcome=\"failure\"} 0",
          "tamrel_ingressd_served_certificate_probe_success{app=\"shop\",domain=\"shop.test\"} 1",
          notAfter,
          "tamrel_ingressd_served_certificate_matches_file{app=\"shop\",domain=\"shop.test\"} 0",
          "tamrel_ingressd_served_certificate_probe_success{app=\"down\",domain=\"down.test\"} 0",
      }) {
    EXPECT_TRUE(has(text, line)) << line << "\n" << text;
  }
  // The value depends on the running process, so only the presence of the unprefixed name is
  // checked.
  EXPECT_NE(text.find("\nprocess_resident_memory_bytes "), std::string::npos);
  // A forgotten site is gone; one not reached has no date to show.
  EXPECT_EQ(text.find("gone.test"), std::string::npos);
  EXPECT_EQ(text.find("not_after_timestamp_seconds{app=\"down\""), std::string::npos);
  EXPECT_NE(text.find("\ntamrel_ingressd_webserver_last_restart_timestamp_seconds "),
            std::string::npos);
}

// The upgrade's series show only while it is on (its source is set).
TEST(NodeMetrics, SitesWaitingForAnUpgrade) {
  test::TempDir sites;
  NodeMetrics off({.configDir = sites.path(), .letsEncryptLiveDir = "/nowhere"}, {});
  // With no source set, this event must not create a series.
  static_cast<NodeEvents&>(off).upgradeAttempted(UpgradeOutcome::kDNSNotReady);
  // Searching for the bare word covers names, labels and help texts of all the upgrade metrics at
  // once.
  EXPECT_EQ(off.exposition().find("upgrade"), std::string::npos);

  NodeMetrics on({.configDir = sites.path(), .letsEncryptLiveDir = "/nowhere"},
                 {.waitingUpgrades = [] {
                   // Two waiting sites, one with a next attempt a minute after it began to wait,
                   // and one without any, as for a stopped upgrade. Both count towards the
                   // expected 2.
                   return std::vector<WaitingUpgrade>{
                       {.app = "shop",
                        .domain = "shop.example.com",
                        .waitingSince = 1800000000,
                        .nextAttempt = 1800000060},
                       {.app = "blog", .domain = "blog.example.com", .waitingSince = 1700000000}};
                 }});
  NodeEvents& events = on;
  events.upgradeAttempted(UpgradeOutcome::kDNSNotReady);
  events.upgradeAttempted(UpgradeOutcome::kDNSNotReady);
  events.upgradeAttempted(UpgradeOutcome::kUpgraded);
  const std::string text = on.exposition();
  // The outcomes that never happened are expected at 0, which shows that the constructor created
  // them.
  for (const std::string line : {
           "tamrel_ingressd_certificate_upgrade_attempts_total{outcome=\"dns_not_ready\"} 2",
           "tamrel_ingressd_certificate_upgrade_attempts_total{outcome=\"upgraded\"} 1",
           "tamrel_ingressd_certificate_upgrade_attempts_total{outcome=\"certbot_failed\"} 0",
           "tamrel_ingressd_certificate_upgrade_attempts_total{outcome=\"rate_limited\"} 0",
           "tamrel_ingressd_certificate_upgrades_waiting 2",
           "tamrel_ingressd_certificate_upgrade_waiting_since_timestamp_seconds{app=\"shop\","
           "domain=\"shop.example.com\"} 1800000000",
           "tamrel_ingressd_certificate_upgrade_waiting_since_timestamp_seconds{app=\"blog\","
           "domain=\"blog.example.com\"} 1700000000",
           "tamrel_ingressd_certificate_upgrade_next_attempt_timestamp_seconds{app=\"shop\","
           "domain=\"shop.example.com\"} 1800000060",
       }) {
    EXPECT_TRUE(has(text, line)) << line << "\n" << text;
  }
  // A stopped upgrade has no next attempt.
  EXPECT_EQ(text.find("next_attempt_timestamp_seconds{app=\"blog\""), std::string::npos);
}

// An empty store still shows its series: the total and the status the daemon writes, at 0.
TEST(NodeMetrics, TaskSeriesExistWhileTheStoreIsEmpty) {
  test::TempDir sites;
  // The source is set but returns an empty map, which differs from an unset source: that would
  // leave the task families out.
  NodeMetrics metrics({.configDir = sites.path(), .letsEncryptLiveDir = "/nowhere"},
                      {.tasksByStatus = [] { return std::map<std::string, std::size_t>{}; }});
  const std::string text = metrics.exposition();
  EXPECT_TRUE(has(text, "tamrel_ingressd_task_records 0")) << text;
  EXPECT_TRUE(has(text, "tamrel_ingressd_tasks{status=\"hung\"} 0")) << text;
}

}  // namespace
}  // namespace ingress
