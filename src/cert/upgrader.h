// Moving sites from their self-signed fallback to Let's Encrypt without the panel: a look at a
// waiting site (a plain function: check its names, run certbot, put the site into force) and
// the one thread that makes those looks when they are due.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

#include "cert/upgrade_book.h"
#include "core/address_lookup.h"
#include "core/config.h"
#include "core/host.h"
#include "core/mutex.h"
#include "site/web_server.h"

namespace ingress {

// What a look works with; every member must outlive the looks.
struct UpgradeContext {
  const NodeSettings& cfg;
  Host& host;
  WebServer& web;
  AddressLookup& lookup;
  UpgradeBook& book;
  // True once the daemon is stopping: a certbot run then ending is not taken as the site's.
  std::function<bool()> stopping;
};

// One look at the waiting site of `task`, in this order:
//  1. kUpgradeGivesUpAfter after the record began, it stops.
//  2. Its site file must still be the one the daemon wrote (the record's digest); otherwise
//     (changed by hand or by a later /v1/ingress/configure, or gone) it stops, and the file is
//     left alone.
//  3. Every certificate name must resolve to this host only (namesNotReady against
//     hostAddresses): otherwise kDNSNotReady and another look after cfg.upgradeCheckInterval;
//     certbot is not run.
//  4. certbot waits for the record's back-off and its names' budget (book.deferral).
//  5. certbot runs (runCertbotCapturing, queued with the panel's requests) and the book counts
//     it. On success the site is rendered and written as /v1/ssl/configure would after
//     certbot's success (syncSevloSiteConfig: the Let's Encrypt pair, through the restart
//     gate), provided the file is still the daemon's when it is replaced; the record is then
//     done (kUpgraded). A failure counts toward the back-off (cfg.upgradeSchedule) and comes back
//     as kCertbotFailed, or kRateLimited when the authority refused for a rate limit.
// A stop (ending the look, or putting the site into force after certbot's success) is logged in
// one entry and kept in the record for the panel's next configure; so is each change of what
// step 3 finds, and every certbot outcome.
UpgradeLook lookAtWaitingSite(const UpgradeContext& ctx, const UpgradeTask& task);

// The thread that looks at waiting sites when they are due (book.nextLook), and again when the
// book changes; it waits on the host's clock. One look at a time, off the I/O threads.
class UpgradeScheduler {
 public:
  // ctx.stopping is replaced by the scheduler's own stop.
  explicit UpgradeScheduler(UpgradeContext ctx);
  // Stops and waits for the thread.
  ~UpgradeScheduler();
  UpgradeScheduler(const UpgradeScheduler&) = delete;
  UpgradeScheduler& operator=(const UpgradeScheduler&) = delete;

  void start();
  // Asks the thread to end after the look it is in (never blocks: safe from an I/O thread).
  void requestStop() EXCLUDES(mu_);
  // True while a look runs.
  bool busy() const { return busy_.load(); }
  // requestStop, then waits for the thread to end.
  void join();

 private:
  void run();
  // Waits until a look is due, the book changes or a stop is asked for; false for a stop.
  bool awaitDue() EXCLUDES(mu_);
  void wake() EXCLUDES(mu_);

  UpgradeContext ctx_;
  Mutex mu_;
  std::condition_variable changed_;
  bool woken_ GUARDED_BY(mu_) = false;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> busy_{false};
  std::thread thread_;
};

}  // namespace ingress
