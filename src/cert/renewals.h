// Certificate changes on disk put into force: when certificate files that the sites use change
// (certbot's renewal timer, an operator), the web server is restarted (or reloaded) once for
// the whole burst, through the restart gate, after the changes have settled and no certbot run
// is under way. What the web server loaded at each of the daemon's restarts counts as applied,
// so the routes' own restarts take changes in with them and are never followed by another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cert/certbot_run.h"
#include "cert/certificate_watch.h"
#include "core/clock.h"
#include "core/host.h"
#include "core/mutex.h"
#include "site/web_server.h"

namespace ingress {

struct RenewalSettings {
  // How often the files are looked at, and how long they must stay unchanged before an apply.
  Clock::Duration pollInterval = std::chrono::seconds(30);
  Clock::Duration settleTime = std::chrono::seconds(10);
  // After a failed apply the next waits this long, doubling after each further failure up to
  // longestRetryPause (the restart window's interval: never more often than the window).
  Clock::Duration firstRetryPause = std::chrono::seconds(10);
  Clock::Duration longestRetryPause = std::chrono::minutes(10);
  // What an apply runs, for the log ("systemctl restart sevlo").
  std::string applyText;
  // The web server's unit: files changed after the service manager last started it, when the
  // first look is taken, have not been loaded (changes made while the daemon was not running).
  std::string webServerUnit;
  // certbot's host-wide lock files (certbotBusy).
  std::span<const std::string_view> certbotLockFiles = kCertbotLockFiles;
  // Told, after an apply that succeeded, of the sites it applied.
  std::function<void(const std::vector<WatchedSite>&)> applied;
};

class Renewals final : public RestartObserver {
 public:
  // Watches through `watch` and applies through `web` on `host`'s clock; all three must outlive
  // it. Call web.observeRestarts(this) before the first restart.
  Renewals(CertificateWatch& watch, WebServer& web, Host& host, RenewalSettings settings);
  ~Renewals() override;
  Renewals(const Renewals&) = delete;
  Renewals& operator=(const Renewals&) = delete;

  // One look at the files: scans them; the first scan is what the web server is taken to have
  // loaded, but for the files changed after the service manager last started the web server
  // (Host::unitStartTime; when it cannot tell, all of them are taken as loaded). A site whose
  // files read differently from what the web server loaded has changes waiting. When some
  // wait, nothing has changed for settleTime, no failed apply's pause runs and no certbot run
  // is under way (certbotBusy), their pairs are checked (CertificateWatch::problem): when none
  // is one the web server could not load, applies them (WebServer::applyAfterChanges) and logs
  // one line with the sites and the outcome; otherwise each such site is logged once (per
  // problem) and nothing is applied (a restart would load it). Reports the waiting sites
  // (NodeEvents). Returns when the next look is due.
  Clock::TimePoint check() EXCLUDES(mu_);

  // Runs check() on a thread of its own, waiting on the clock between looks, until stop().
  void start() EXCLUDES(mu_);
  // From now on nothing more is applied, and the thread ends after what it is doing; returns at
  // once (a stop's first step).
  void stopSoon() EXCLUDES(mu_);
  // stopSoon, then waits for the thread to end (after an apply under way). Idempotent.
  void stop() EXCLUDES(mu_);

  // RestartObserver: the files as they are when a restart begins are what it loads; once it
  // has succeeded they count as applied.
  void restartBegins() override EXCLUDES(mu_);
  void restartEnded(bool succeeded) override EXCLUDES(mu_);

 private:
  using Readings = std::map<std::string, FileReading>;

  // The sites of `scan` whose files differ from applied_.
  std::vector<WatchedSite> waitingSites(const CertificateScan& scan) REQUIRES(mu_);
  // Logs, once each, the sites of `unusable` (site, problem) not logged with that problem yet,
  // and forgets the others.
  void reportUnusable(const std::vector<std::pair<WatchedSite, std::string>>& unusable)
      REQUIRES(mu_);
  // Applies the changes of `sites`, logs the outcome and returns when the next look is due.
  Clock::TimePoint apply(const std::vector<WatchedSite>& sites) EXCLUDES(mu_);

  CertificateWatch& watch_;
  WebServer& web_;
  Clock& clock_;
  Host& host_;
  const RenewalSettings settings_;
  Mutex mu_;
  std::condition_variable wake_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::optional<Readings> applied_ GUARDED_BY(mu_);    // what the web server loaded
  std::optional<Readings> beginning_ GUARDED_BY(mu_);  // what a restart under way loads
  std::uint64_t lastSeen_ GUARDED_BY(mu_) = 0;         // the last look's readings' digest
  Clock::TimePoint lastChange_ GUARDED_BY(mu_);        // when they last differed, or certbot ran
  Clock::TimePoint retryAt_ GUARDED_BY(mu_);           // no apply before (after a failure)
  Clock::Duration retryPause_ GUARDED_BY(mu_);
  std::map<std::string, std::string> reported_ GUARDED_BY(mu_);  // app -> problem logged
  std::size_t unusable_ GUARDED_BY(mu_) = 0;  // waiting sites found unusable at the last check
  std::thread thread_;
};

// "a (a.test), b (b.test)": the sites' apps and first names, at most `most`, then ", and N
// more".
std::string siteListText(const std::vector<WatchedSite>& sites, std::size_t most = 10);

}  // namespace ingress
