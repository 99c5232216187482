// The daemon's metrics: counters and histograms fed by the features' events (core/node_events),
// figures read at scrape time (site certificates, tasks, the certbot queue, the process), and
// their text in the Prometheus exposition format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.h"
#include "core/node_events.h"
#include "metrics/site_certificates.h"

namespace prometheus {
class Registry;
class Counter;
class Gauge;
class Histogram;
template <typename T>
class Family;
}  // namespace prometheus

namespace ingress {

// Every metric's name starts with this.
inline constexpr std::string_view kMetricPrefix = "tamrel_ingressd_";

// What a scrape reads from the features, each called once per scrape; an empty function
// leaves its metric out.
struct ScrapeSources {
  std::function<std::map<std::string, std::size_t>()> tasksByStatus;
  std::function<std::uint64_t()> certbotQueueLength;
  // The sites waiting to move off the self-signed fallback; set only while that upgrade is on
  // (CERTBOT_UPGRADE_FALLBACK), which also shows the attempts' counter.
  std::function<std::vector<WaitingUpgrade>()> waitingUpgrades;
};

class NodeMetrics final : public NodeEvents {
 public:
  NodeMetrics(SiteCertificateSettings sites, ScrapeSources sources);
  ~NodeMetrics() override;
  NodeMetrics(const NodeMetrics&) = delete;
  NodeMetrics& operator=(const NodeMetrics&) = delete;

  // Every metric, in the text exposition format (version 0.0.4). Never fails: what cannot be
  // read shows as such in the metrics themselves.
  std::string exposition();

  void certbotTurnTaken(std::chrono::nanoseconds waited) override;
  void certbotRunEnded(CertbotOutcome outcome, std::chrono::nanoseconds lockWait) override;
  void selfSignedFallback() override;
  void requestAnswered(std::string_view route, int status) override;
  void handlerFinished(std::string_view route, std::chrono::nanoseconds took) override;
  void connectionOpened() override;
  void connectionClosed() override;
  void connectionAtCap(CapAction action) override;
  void webServerRestartEnded(RestartOutcome outcome) override;
  void restartGateWaited(std::chrono::nanoseconds waited) override;
  void certificateChangesWaiting(std::size_t waiting, std::size_t unusable) override;
  void certificateChangesApplied(RestartOutcome outcome) override;
  void servedCertificateProbed(std::string_view app, std::string_view domain,
                               const ServedCertificateReading& reading) override;
  void servedCertificateForgotten(std::string_view app) override;
  void upgradeAttempted(UpgradeOutcome outcome) override;

 private:
  struct Served {
    std::string domain;
    ServedCertificateReading reading;
  };
  std::shared_ptr<prometheus::Registry> registry_;
  SiteCertificateCollector sites_;
  const ScrapeSources sources_;

  prometheus::Family<prometheus::Counter>& certbotRuns_;
  prometheus::Counter& fallbacks_;
  prometheus::Histogram& certbotQueueWait_;
  prometheus::Histogram& certbotLockWait_;
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Histogram>& handlerDuration_;
  prometheus::Gauge& connectionsOpen_;
  prometheus::Family<prometheus::Counter>& connectionsAtCap_;
  prometheus::Family<prometheus::Counter>& restarts_;
  prometheus::Family<prometheus::Gauge>& lastRestartSuccess_;
  prometheus::Family<prometheus::Gauge>& lastRestartTime_;
  prometheus::Histogram& restartGateWait_;
  prometheus::Family<prometheus::Gauge>& certificateChangesWaiting_;
  prometheus::Family<prometheus::Gauge>& certificateChangesUnusable_;
  prometheus::Family<prometheus::Counter>& certificateApplies_;

  // What the last probe of each site found, by app.
  Mutex servedMu_;
  std::map<std::string, Served, std::less<>> served_ GUARDED_BY(servedMu_);
  prometheus::Family<prometheus::Counter>& upgradeAttempts_;

  // The series of each route (and status), found once: a family's own lookup makes a new
  // series object on every call.
  Mutex seriesMu_;
  std::map<std::string, prometheus::Counter*, std::less<>> requestSeries_ GUARDED_BY(seriesMu_);
  std::map<std::string, prometheus::Histogram*, std::less<>> handlerSeries_ GUARDED_BY(seriesMu_);
};

}  // namespace ingress
