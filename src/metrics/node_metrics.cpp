/*
 * Turns the daemon's events and a set of figures read at scrape time into one Prometheus text
 * page. Event methods update counters, gauges and histograms owned by the registry, while
 * exposition() takes a snapshot of that registry, appends families built on the spot from the
 * scrape sources, the site scan, the last probes and the process figures, and serializes them
 * together. Whether a series is present carries meaning: outcome counters are created at 0 in the
 * constructor, while figures not known yet stay absent until their first event. Probe readings and
 * the per-route series pointers are kept in maps, each guarded by its own mutex.
 */
#include "metrics/node_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <chrono>
#include <utility>
#include <vector>

#include "core/build_info.h"
#include "core/unicode.h"
#include "metrics/process_stats.h"

namespace ingress {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Both parts are string_views, which are made strings before they can be joined: "tasks" becomes
// "tamrel_ingressd_tasks".
std::string named(std::string_view rest) { return std::string(kMetricPrefix) + std::string(rest); }

// Prometheus durations are in seconds. The conversion goes through a double, so fractions survive:
// 1500 ms gives 1.5, not 1.
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Handlers answer in milliseconds; certbot and restarts take seconds to minutes.
const prometheus::Histogram::BucketBoundaries& durationBuckets() {
  // Upper bounds in seconds, which must stay in ascending order. A bound includes its own value: 3
  // ms first counts in the 0.005 bucket, and a wait of exactly 600 s still counts in the last one.
  // Changing a bound changes every histogram in this class, since they all share the list.
  static const prometheus::Histogram::BucketBoundaries kBuckets{
      0.001, 0.005, 0.025, 0.1, 0.25, 1, 2.5, 5, 10, 30, 60, 120, 300, 600};
  return kBuckets;
}

// Label values read from files: valid UTF-8, and short, so no file can swell a scrape.
constexpr std::size_t kLongestLabelValue = 256;
// Task statuses beyond this many distinct ones are counted under "other".
constexpr std::size_t kMostTaskStatuses = 16;
// The statuses the daemon itself writes (the start-up sweep's), shown at 0 when no task holds
// them, so that rules and dashboards see the series from the start.
constexpr std::string_view kOwnTaskStatuses[] = {"hung"};

// The cut comes before the conversion, so a multi-byte character split at byte 256 is still
// repaired by toValidUTF8. The other way round, the cut could leave half a character at the end of
// the label.
std::string labelValue(std::string_view raw) {
  std::string value = toValidUTF8(raw.substr(0, kLongestLabelValue));
  return value;
}

// Fills only the gauge field of the sample. The serializer picks the field to write by the
// family's type, so use this only for families of type Gauge.
ClientMetric gaugeSample(std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  return m;
}

// Starts a family with the daemon's prefix on its name and no samples; callers pass the bare name
// and push the samples themselves.
MetricFamily family(std::string_view name, std::string help, MetricType type) {
  return MetricFamily{named(name), std::move(help), type, {}};
}

// Builds four families side by side, and how far a site gets through the loop decides where it
// appears. A plain HTTP site gives only an info sample. A site with an unreadable certificate
// gives info and unreadable=1 but no dates. A readable one gives info, unreadable=0 and both
// dates.
void appendSiteFamilies(const std::vector<SiteCertificate>& sites, std::vector<MetricFamily>& out) {
  MetricFamily info = family("site_certificate_info",
                             "The certificate each site file serves (kind: letsencrypt, "
                             "self_signed, other, none for plain HTTP, unknown for an unreadable "
                             "site file); always 1.",
                             MetricType::Gauge);
  MetricFamily notAfter = family("site_certificate_not_after_timestamp_seconds",
                                 "When the certificate a site serves expires.", MetricType::Gauge);
  MetricFamily notBefore =
      family("site_certificate_not_before_timestamp_seconds",
             "When the certificate a site serves became valid.", MetricType::Gauge);
  MetricFamily unreadable = family("site_certificate_unreadable",
                                   "1 when the certificate a site file names (or the site file "
                                   "itself) cannot be read or parsed, else 0.",
                                   MetricType::Gauge);
  for (const SiteCertificate& s : sites) {
    // The same three labels go on all four families, so a query can join a site's expiry to its
    // info or unreadable sample.
    const std::vector<ClientMetric::Label> labels{
        {"app", labelValue(s.app)},
        {"domain", labelValue(s.domain)},
        {"kind", std::string(certificateKindName(s.kind))}};
    info.metric.push_back(gaugeSample(labels, 1));
    // A site without a certificate has nothing to read, so it gets neither an unreadable sample
    // nor dates; a 0 there would suggest a certificate had been read.
    if (s.kind == CertificateKind::kNone) continue;
    unreadable.metric.push_back(gaugeSample(labels, s.readable ? 0 : 1));
    // Without a parsed certificate there are no dates to show. Publishing a 0 instead would read
    // as an expiry in 1970 and set off expiry alerts.
    if (!s.readable) continue;
    // A double holds whole numbers exactly up to 2^53, far above present Unix seconds, so the cast
    // loses nothing for ordinary certificate dates.
    notAfter.metric.push_back(gaugeSample(labels, static_cast<double>(s.dates.notAfter)));
    notBefore.metric.push_back(gaugeSample(labels, static_cast<double>(s.dates.notBefore)));
  }
  // The list holds pointers because elements of an initializer list are const: listing the
  // families themselves would copy them, samples included. The order here is the order in which
  // they are appended.
  for (MetricFamily* f : {&info, &notAfter, &notBefore, &unreadable}) {
    out.push_back(std::move(*f));
  }
}

// What the probes of the web server found, per site.
template <class ServedBySite>
void appendServedFamilies(const ServedBySite& served, std::vector<MetricFamily>& out) {
  MetricFamily success = family("served_certificate_probe_success",
                                "1 when the web server served a certificate for the site's "
                                "first name at the last probe (SEVLO_TLS_PROBE_ADDR), else 0.",
                                MetricType::Gauge);
  MetricFamily notAfter =
      family("served_certificate_not_after_timestamp_seconds",
             "When the certificate the web server served the site at the last probe expires.",
             MetricType::Gauge);
  MetricFamily matches = family("served_certificate_matches_file",
                                "1 when the certificate the web server served the site at the "
                                "last probe is the one in the site's certificate file, else 0.",
                                MetricType::Gauge);
  // The map's value type is private to NodeMetrics and cannot be named by a free function; the
  // template parameter lets the type be deduced. The caller must hold servedMu_ for the whole
  // walk.
  for (const auto& [app, site] : served) {
    const std::vector<ClientMetric::Label> labels{{"app", labelValue(app)},
                                                  {"domain", labelValue(site.domain)}};
    success.metric.push_back(gaugeSample(labels, site.reading.reached ? 1 : 0));
    // An unreached site shows success=0 and nothing else, so a failed probe is never mistaken for
    // an expired or a mismatched certificate.
    if (!site.reading.reached) continue;
    notAfter.metric.push_back(gaugeSample(labels, static_cast<double>(site.reading.notAfter)));
    matches.metric.push_back(gaugeSample(labels, site.reading.matchesFile ? 1 : 0));
  }
  for (MetricFamily* f : {&success, &notAfter, &matches}) out.push_back(std::move(*f));
}

// Takes the counts by value because it adds entries of its own to them below.
void appendTaskFamilies(std::map<std::string, std::size_t> counts, std::vector<MetricFamily>& out) {
  MetricFamily total =
      family("task_records", "Task records in the task store, in all.", MetricType::Gauge);
  std::size_t all = 0;
  // Summed before the cap on statuses applies, so the total also covers tasks that end up under
  // "other".
  for (const auto& [status, n] : counts) all += n;
  total.metric.push_back(gaugeSample({}, static_cast<double>(all)));
  out.push_back(std::move(total));

  // try_emplace leaves an existing entry alone: a store with 2 hung tasks keeps 2, and an empty
  // store gains "hung" at 0.
  for (std::string_view own : kOwnTaskStatuses) counts.try_emplace(std::string(own), 0);
  MetricFamily tasks =
      family("tasks", "Task records in the task store, by status.", MetricType::Gauge);
  std::size_t other = 0;
  // The map yields statuses in name order, so the first 16 names get a series of their own,
  // whatever their counts. With 18 statuses whose last two hold 3 and 4 tasks, those two add up to
  // other=7.
  for (const auto& [status, n] : counts) {
    if (tasks.metric.size() < kMostTaskStatuses) {
      tasks.metric.push_back(gaugeSample({{"status", labelValue(status)}}, static_cast<double>(n)));
    } else {
      other += n;
    }
  }
  // The collecting series appears only when it has tasks to report, so a store with few statuses
  // shows no "other" at 0.
  if (other != 0) {
    tasks.metric.push_back(gaugeSample({{"status", "other"}}, static_cast<double>(other)));
  }
  out.push_back(std::move(tasks));
}

// The process figures under their customary names, without the daemon's prefix.
void appendProcessFamilies(std::vector<MetricFamily>& out) {
  // When the process figures cannot be read, the whole group is left out instead of being shown as
  // zeros.
  const auto stats = readProcessStats();
  if (!stats) return;
  // Builds a family with a single unlabelled sample and puts the value in the field that matches
  // its type. It does not go through family(), which would add the daemon's prefix to these names.
  auto one = [&out](std::string name, std::string help, MetricType type, double value) {
    ClientMetric m;
    if (type == MetricType::Counter) {
      m.counter.value = value;
    } else {
      m.gauge.value = value;
    }
    out.push_back(MetricFamily{std::move(name), std::move(help), type, {std::move(m)}});
  };
  // CPU time only grows, so it is the one counter here; the figures after it are gauges.
  one("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
      MetricType::Counter, stats->cpuSeconds);
  one("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
      stats->residentBytes);
  one("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
      stats->virtualBytes);
  one("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
      MetricType::Gauge, stats->startTime);
  one("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
      stats->openDescriptors);
  one("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
      stats->descriptorLimit);
}

// Label values for the attempts counter. The constructor and upgradeAttempted() both take them
// from here, so the series created at 0 are the same ones that are later incremented.
std::string_view upgradeOutcomeName(UpgradeOutcome outcome) {
  switch (outcome) {
    case UpgradeOutcome::kUpgraded: return "upgraded";
    case UpgradeOutcome::kDNSNotReady: return "dns_not_ready";
    case UpgradeOutcome::kCertbotFailed: return "certbot_failed";
    case UpgradeOutcome::kRateLimited: return "rate_limited";
  }
  // Reached only by a value outside the enumerators, which then counts as a failure.
  return "certbot_failed";
}

// Builds the count of waiting sites and two timestamps per site. The count is pushed even for an
// empty list, so 0 waiting sites shows as 0 while the timestamp families have no samples.
void appendUpgradeFamilies(const std::vector<WaitingUpgrade>& waiting,
                           std::vector<MetricFamily>& out) {
  MetricFamily count = family("certificate_upgrades_waiting",
                              "Sites on their self-signed fallback recorded to move to Let's "
                              "Encrypt by themselves (stopped ones included).",
                              MetricType::Gauge);
  count.metric.push_back(gaugeSample({}, static_cast<double>(waiting.size())));
  MetricFamily since =
      family("certificate_upgrade_waiting_since_timestamp_seconds",
             "When a waiting site fell back to its self-signed certificate.", MetricType::Gauge);
  MetricFamily next =
      family("certificate_upgrade_next_attempt_timestamp_seconds",
             "When a waiting site is looked at next (absent once stopped).", MetricType::Gauge);
  for (const WaitingUpgrade& w : waiting) {
    const std::vector<ClientMetric::Label> labels{{"app", labelValue(w.app)},
                                                  {"domain", labelValue(w.domain)}};
    since.metric.push_back(gaugeSample(labels, static_cast<double>(w.waitingSince)));
    // A stopped upgrade has no next attempt and so no sample in that family. It keeps its
    // waiting-since sample and still adds to the count.
    if (w.nextAttempt) {
      next.metric.push_back(gaugeSample(labels, static_cast<double>(*w.nextAttempt)));
    }
  }
  for (MetricFamily* f : {&count, &since, &next}) out.push_back(std::move(*f));
}

// Shared by the constructor and certbotRunEnded(), so both address the same series.
std::string_view certbotOutcomeName(CertbotOutcome outcome) {
  switch (outcome) {
    case CertbotOutcome::kSuccess: return "success";
    case CertbotOutcome::kFailure: return "failure";
    case CertbotOutcome::kLockWaitExhausted: return "lock_wait_exhausted";
  }
  return "failure";
}

}  // namespace

// Members are initialized in the order the header declares them, and registry_ must stay ahead of
// the metric references, since each registers itself there. The registry owns the metrics, so the
// references hold for as long as registry_ does. Those ending in Add({}) are single series and
// show from the start; those stopping at Register are families whose series are added later, by
// label.
NodeMetrics::NodeMetrics(SiteCertificateSettings sites, ScrapeSources sources)
    : registry_(std::make_shared<prometheus::Registry>()),
      sites_(std::move(sites)),
      sources_(std::move(sources)),
      certbotRuns_(prometheus::BuildCounter()
                       .Name(named("certbot_runs_total"))
                       .Help("certbot runs by outcome: success, failure, lock_wait_exhausted "
                             "(another certbot held its lock through the whole wait).")
                       .Register(*registry_)),
      fallbacks_(prometheus::BuildCounter()
                     .Name(named("certbot_self_signed_fallbacks_total"))
                     .Help("Failed certbot runs answered with a self-signed certificate.")
                     .Register(*registry_)
                     .Add({})),
      certbotQueueWait_(prometheus::BuildHistogram()
                            .Name(named("certbot_queue_wait_seconds"))
                            .Help("Time a certificate request waited for its turn to run certbot.")
                            .Register(*registry_)
                            .Add({}, durationBuckets())),
      certbotLockWait_(prometheus::BuildHistogram()
                           .Name(named("certbot_lock_wait_seconds"))
                           .Help("Time a certbot run waited out another certbot's lock.")
                           .Register(*registry_)
                           .Add({}, durationBuckets())),
      requests_(prometheus::BuildCounter()
                    .Name(named("http_requests_total"))
                    .Help("Node API requests answered, by route pattern and status code.")
                    .Register(*registry_)),
      handlerDuration_(prometheus::BuildHistogram()
                           .Name(named("http_handler_duration_seconds"))
                           .Help("Time the node API's route handlers took, by route pattern.")
                           .Register(*registry_)),
      connectionsOpen_(prometheus::BuildGauge()
                           .Name(named("http_connections_open"))
                           .Help("Node API connections open.")
                           .Register(*registry_)
                           .Add({})),
      connectionsAtCap_(prometheus::BuildCounter()
                            .Name(named("http_connections_at_cap_total"))
                            .Help("Node API connections closed at the connection cap: refused "
                                  "(the new one) or evicted (an older one, to admit it).")
                            .Register(*registry_)),
      restarts_(prometheus::BuildCounter()
                    .Name(named("webserver_restarts_total"))
                    .Help("Web-server restarts by outcome: success, failure.")
                    .Register(*registry_)),
      lastRestartSuccess_(prometheus::BuildGauge()
                              .Name(named("webserver_last_restart_success"))
                              .Help("1 when the last web-server restart succeeded, 0 when it "
                                    "failed; absent before the first.")
                              .Register(*registry_)),
      lastRestartTime_(prometheus::BuildGauge()
                           .Name(named("webserver_last_restart_timestamp_seconds"))
                           .Help("When the last web-server restart ended.")
                           .Register(*registry_)),
      restartGateWait_(prometheus::BuildHistogram()
                           .Name(named("webserver_restart_gate_wait_seconds"))
                           .Help("Time a web-server restart was held at the restart gate (for the "
                                 "restart window and the changes before it) before it began.")
                           .Register(*registry_)
                           .Add({}, durationBuckets())),
      certificateChangesWaiting_(
          prometheus::BuildGauge()
              .Name(named("certificate_changes_waiting"))
              .Help("Sites whose certificate files changed on disk since the web server last "
                    "loaded them (a restart or reload by the daemon); absent when certificate "
                    "changes are not watched.")
              .Register(*registry_)),
      certificateChangesUnusable_(
          prometheus::BuildGauge()
              .Name(named("certificate_changes_unusable"))
              .Help("Of those, the sites whose new files the web server could not load "
                    "(missing, unreadable, not a certificate, a key of another certificate, "
                    "outside the certificate folders); while any is, no change is applied.")
              .Register(*registry_)),
      certificateApplies_(prometheus::BuildCounter()
                              .Name(named("certificate_applies_total"))
                              .Help("Restarts (or reloads) of the web server for certificate "
                                    "changes on disk, by outcome: success, failure.")
                              .Register(*registry_)),
      upgradeAttempts_(prometheus::BuildCounter()
                           .Name(named("certificate_upgrade_attempts_total"))
                           .Help("Looks at sites waiting to move off their self-signed fallback, "
                                 "by outcome: upgraded, dns_not_ready (certbot not run), "
                                 "certbot_failed, rate_limited.")
                           .Register(*registry_)) {
  // Every outcome shows from the start, at 0, so that rates and alerts see the first one.
  for (CertbotOutcome o :
       {CertbotOutcome::kSuccess, CertbotOutcome::kFailure, CertbotOutcome::kLockWaitExhausted}) {
    // Adding a label set creates its series at 0; a later Add with the same labels returns that
    // same series.
    certbotRuns_.Add({{"outcome", std::string(certbotOutcomeName(o))}});
  }
  // Only the counters are created here. The last-restart gauges have no neutral value, as 0 would
  // mean a failed restart, so they wait for the first restart.
  for (const char* o : {"success", "failure"}) {
    restarts_.Add({{"outcome", o}});
    certificateApplies_.Add({{"outcome", o}});
  }
  // Which build answers, at a glance after an upgrade.
  prometheus::BuildGauge()
      .Name(named("build_info"))
      .Help("The daemon's version and source revision; always 1.")
      .Register(*registry_)
      .Add({{"version", std::string(kVersion)}, {"commit", std::string(kCommit)}})
      .Set(1);
  for (const char* a : {"refused", "evicted"}) connectionsAtCap_.Add({{"action", a}});
  // The attempts series exist only while the upgrade is on, which is told by its source being set.
  // upgradeAttempted() makes the same test, so the two must change together.
  if (sources_.waitingUpgrades) {
    for (UpgradeOutcome o : {UpgradeOutcome::kUpgraded, UpgradeOutcome::kDNSNotReady,
                             UpgradeOutcome::kCertbotFailed, UpgradeOutcome::kRateLimited}) {
      upgradeAttempts_.Add({{"outcome", std::string(upgradeOutcomeName(o))}});
    }
  }
}

NodeMetrics::~NodeMetrics() = default;

// Collects the registry first and then appends what is read for this scrape. The sources and the
// site scan are called without either of this class's mutexes held, so a slow one does not hold up
// the event methods.
std::string NodeMetrics::exposition() {
  // Collect returns copies, so families appended below belong to this scrape alone and never enter
  // the registry.
  std::vector<MetricFamily> families = registry_->Collect();
  // Calling an empty std::function throws, so each source is tested before it is called.
  if (sources_.certbotQueueLength) {
    MetricFamily queue =
        family("certbot_queue_length",
               "Certificate requests waiting for their turn to run certbot.", MetricType::Gauge);
    queue.metric.push_back(gaugeSample({}, static_cast<double>(sources_.certbotQueueLength())));
    families.push_back(std::move(queue));
  }
  if (sources_.tasksByStatus) appendTaskFamilies(sources_.tasksByStatus(), families);
  if (sources_.waitingUpgrades) appendUpgradeFamilies(sources_.waitingUpgrades(), families);
  appendSiteFamilies(sites_.scan(), families);
  {
    // Without the probe there is nothing to show.
    MutexLock lock(servedMu_);
    // The samples copy their strings and numbers out of the map, so the lock is needed only while
    // they are built and is released before the text is made.
    if (!served_.empty()) appendServedFamilies(served_, families);
  }
  appendProcessFamilies(families);
  return prometheus::TextSerializer().Serialize(families);
}

void NodeMetrics::certbotTurnTaken(std::chrono::nanoseconds waited) {
  certbotQueueWait_.Observe(seconds(waited));
}

// The lock wait is observed whatever the outcome, so that histogram's count rises with the runs
// counter and its buckets also describe successful runs.
void NodeMetrics::certbotRunEnded(CertbotOutcome outcome, std::chrono::nanoseconds lockWait) {
  certbotRuns_.Add({{"outcome", std::string(certbotOutcomeName(outcome))}}).Increment();
  certbotLockWait_.Observe(seconds(lockWait));
}

void NodeMetrics::selfSignedFallback() { fallbacks_.Increment(); }

// Finds the counter for a route and status in the map, creating it on first use. An empty route is
// labelled "none", so requests without a route pattern share one series per status code.
void NodeMetrics::requestAnswered(std::string_view route, int status) {
  const std::string routeLabel = route.empty() ? "none" : std::string(route);
  const std::string code = std::to_string(status);
  // The newline keeps the two parts of the key apart: "/v1/health" with 200 becomes "/v1/health",
  // a newline, then "200".
  const std::string key = routeLabel + '\n' + code;
  prometheus::Counter* series = nullptr;
  {
    // Held for the lookup and the insertion only. The pointer stays good after release because the
    // family owns the counter and no series is ever removed here, and the increment itself is
    // atomic.
    MutexLock lock(seriesMu_);
    auto it = requestSeries_.find(key);
    if (it == requestSeries_.end()) {
      it = requestSeries_.emplace(key, &requests_.Add({{"route", routeLabel}, {"code", code}}))
               .first;
    }
    series = it->second;
  }
  series->Increment();
}

void NodeMetrics::handlerFinished(std::string_view route, std::chrono::nanoseconds took) {
  prometheus::Histogram* series = nullptr;
  {
    MutexLock lock(seriesMu_);
    // The map's transparent comparator lets a string_view be looked up directly, so a std::string
    // is built only for a route seen for the first time.
    auto it = handlerSeries_.find(route);
    if (it == handlerSeries_.end()) {
      it = handlerSeries_
               .emplace(std::string(route),
                        &handlerDuration_.Add({{"route", std::string(route)}}, durationBuckets()))
               .first;
    }
    series = it->second;
  }
  series->Observe(seconds(took));
}

// Opened and closed must come in pairs: the gauge is only moved up and down, never set, so a
// missed close would leave it too high until the process ends.
void NodeMetrics::connectionOpened() { connectionsOpen_.Increment(); }
void NodeMetrics::connectionClosed() { connectionsOpen_.Decrement(); }

void NodeMetrics::connectionAtCap(CapAction action) {
  connectionsAtCap_.Add({{"action", action == CapAction::kRefused ? "refused" : "evicted"}})
      .Increment();
}

// Records one restart in three places: the counter by outcome, the last result and the time. The
// time is taken from the clock at this call, so it must be made when the restart ends. After a
// success and then a failure, both counters stand at 1 and the last result is 0.
void NodeMetrics::webServerRestartEnded(RestartOutcome outcome) {
  const bool ok = outcome == RestartOutcome::kSuccess;
  restarts_.Add({{"outcome", ok ? "success" : "failure"}}).Increment();
  // The first call creates these unlabelled gauges and later calls overwrite them, since Add
  // returns the existing series.
  lastRestartSuccess_.Add({}).Set(ok ? 1 : 0);
  lastRestartTime_.Add({}).SetToCurrentTime();
}

void NodeMetrics::upgradeAttempted(UpgradeOutcome outcome) {
  // With the upgrade off, Add would create a series that the constructor left out on purpose of
  // that setting, and the metric would appear.
  if (!sources_.waitingUpgrades) return;
  upgradeAttempts_.Add({{"outcome", std::string(upgradeOutcomeName(outcome))}}).Increment();
}

void NodeMetrics::restartGateWaited(std::chrono::nanoseconds waited) {
  restartGateWait_.Observe(seconds(waited));
}

// Both gauges come into being at the first call, even with zeros, and each call replaces both
// values. The unusable sites are part of the waiting ones: 3 and 1 mean three changed sites, one
// of which cannot be loaded.
void NodeMetrics::certificateChangesWaiting(std::size_t waiting, std::size_t unusable) {
  certificateChangesWaiting_.Add({}).Set(static_cast<double>(waiting));
  certificateChangesUnusable_.Add({}).Set(static_cast<double>(unusable));
}

void NodeMetrics::certificateChangesApplied(RestartOutcome outcome) {
  certificateApplies_
      .Add({{"outcome", outcome == RestartOutcome::kSuccess ? "success" : "failure"}})
      .Increment();
}

// Replaces the site's whole earlier reading, so a site that was reached before and is not now
// loses its date and match samples at the next scrape.
void NodeMetrics::servedCertificateProbed(std::string_view app, std::string_view domain,
                                          const ServedCertificateReading& reading) {
  MutexLock lock(servedMu_);
  served_.insert_or_assign(std::string(app), Served{std::string(domain), reading});
}

// Without this call a site's last reading would stay in each scrape. An app that was never probed
// is ignored.
void NodeMetrics::servedCertificateForgotten(std::string_view app) {
  MutexLock lock(servedMu_);
  if (auto it = served_.find(app); it != served_.end()) served_.erase(it);
}

}  // namespace ingress
