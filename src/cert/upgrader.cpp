#include "cert/upgrader.h"

#include <algorithm>

#include "cert/certbot_args.h"
#include "cert/certbot_run.h"
#include "cert/name_check.h"
#include "core/log.h"
#include "core/node_events.h"
#include "core/timestamp.h"
#include "site/names.h"
#include "site/site_plan.h"
#include "site/sync.h"

namespace ingress {
namespace {

std::string timeText(UpgradeTime t) {
  return formatRFC3339(Timestamp{.seconds = t.time_since_epoch().count()});
}

// Why the site file at `path` is no longer the one whose digest is `digest`, if it is not.
std::optional<std::string> changedSince(const Result<std::string>& current, const std::string& path,
                                        const std::string& digest) {
  if (!current) {
    if (current.error().code() == ErrorCode::kNotFound) return "its site file " + path + " is gone";
    return std::nullopt;
  }
  if (siteFileDigest(*current) != digest) {
    return "its site file " + path +
           " is not the one the daemon wrote for the fallback (changed since: by hand, or by a "
           "later /v1/ingress/configure)";
  }
  return std::nullopt;
}

// One look at a waiting site (lookAtWaitingSite's steps): each step either ends the look with
// its result or lets the next one go on.
class WaitingSiteLook {
 public:
  WaitingSiteLook(const UpgradeContext& ctx, const UpgradeTask& task)
      : ctx_(ctx),
        cfg_(ctx.cfg),
        task_(task),
        now_(upgradeNow(ctx.host.clock())),
        record_(task.record),
        plan_(planSite(record_.site)),
        names_(plan_.certificateNames),
        path_(configPath(cfg_, task.appID)),
        who_("certificate upgrade of site " + task.appID) {}

  UpgradeLook run() {
    if (auto ended = checkSiteFile()) return *ended;
    if (auto ended = checkNames()) return *ended;
    if (auto ended = awaitTurn()) return *ended;
    const CertbotRun run = runCertbotCapturing(ctx_.host, certbotCertonlyArgs(cfg_, names_),
                                               {.total = cfg_.certbotLockWait});
    // A run the stop cut short says nothing of the names: the record stays as it was.
    if (ctx_.stopping && ctx_.stopping()) {
      return UpgradeLook{.record = task_.record, .nextLook = now_, .note = task_.lastNote};
    }
    ctx_.book.certbotEnded(names_, run);
    if (run.status) return putIntoForce();
    return certbotFailed(run);
  }

 private:
  // Steps 1 and 2: the record's age, and the site file still the one written for the fallback.
  std::optional<UpgradeLook> checkSiteFile() {
    if (now_ >= record_.recordedAt + kUpgradeGivesUpAfter) {
      return stop("no Let's Encrypt certificate in " +
                  std::to_string(kUpgradeGivesUpAfter / std::chrono::days(1)) +
                  " days (the last failure: " + record_.failure + ")");
    }
    const Result<std::string> current = ctx_.host.readFile(path_);
    if (auto changed = changedSince(current, path_, record_.siteFileDigest)) return stop(*changed);
    if (!current) {
      return again(std::nullopt, now_ + cfg_.upgradeCheckInterval,
                   "its site file cannot be read (" + current.error().message() + ")");
    }
    return std::nullopt;
  }

  // Step 3: every name resolves to this host alone.
  std::optional<UpgradeLook> checkNames() {
    auto own = hostAddresses(ctx_.lookup, cfg_.publicAddresses);
    const std::optional<std::string> notReady =
        own ? namesNotReady(ctx_.lookup, names_, *own)
            : std::optional<std::string>("this host's addresses are unknown (" +
                                         own.error().message() + ")");
    if (!notReady) return std::nullopt;
    return again(UpgradeOutcome::kDNSNotReady, now_ + cfg_.upgradeCheckInterval,
                 *notReady + "; looking again every " +
                     std::to_string(cfg_.upgradeCheckInterval.count()) + " s");
  }

  // Step 4: the record's back-off and the names' budget.
  std::optional<UpgradeLook> awaitTurn() {
    UpgradeTime mayRun = record_.certbotNotBefore;
    std::string why = "its back-off after " + std::to_string(record_.certbotFailures) +
                      " failed certbot runs (CERTBOT_UPGRADE_SCHEDULE)";
    if (auto deferral = ctx_.book.deferral(names_); deferral && deferral->until > mayRun) {
      mayRun = deferral->until;
      why = deferral->reason;
    }
    if (mayRun <= now_) return std::nullopt;
    return again(std::nullopt, mayRun,
                 joinNames(names_, ',') + " resolve to this host; certbot runs at " +
                     timeText(mayRun) + ", after " + why);
  }

  // Step 5 after certbot's success: the site rendered with its new pair, if its file is still
  // the daemon's.
  UpgradeLook putIntoForce() {
    bool changed = false;
    const SiteFileCheck stillOurs = [&](const Result<std::string>& file) -> Status {
      if (auto why = changedSince(file, path_, record_.siteFileDigest)) {
        changed = true;
        return fail(*why);
      }
      return {};
    };
    // A record holds a site that names its file whole (decodeUpgradeState checks it).
    const Status applied = syncSevloSiteConfig(cfg_, ctx_.host, ctx_.web, **plan_.file, stillOurs);
    if (applied) {
      logPrint(who_ + ": " + joinNames(names_, ',') +
               " now served with their Let's Encrypt certificate (on the self-signed fallback "
               "since " +
               timeText(record_.waitingSince) + ")");
      return UpgradeLook{.outcome = UpgradeOutcome::kUpgraded, .nextLook = now_};
    }
    if (changed) return stop(applied.error().message());
    return stop("its Let's Encrypt certificate is filed, but putting the site into force failed (" +
                applied.error().message() + "); the panel's next configure of the site uses it");
  }

  // Step 5 after certbot's failure: counted toward the back-off, unless certbot could not run.
  UpgradeLook certbotFailed(const CertbotRun& run) {
    const std::string failure = run.status.error().message();
    if (run.lockWaitExhausted) {
      logPrint(who_ + ": certbot could not run (" + failure + "); trying again in " +
                   std::to_string(cfg_.upgradeCheckInterval.count()) + " s",
               LogPriority::kFailure);
      return UpgradeLook{.outcome = UpgradeOutcome::kCertbotFailed,
                         .record = record_,
                         .nextLook = now_ + cfg_.upgradeCheckInterval,
                         .note = task_.lastNote};
    }
    record_.certbotFailures += 1;
    record_.failure = failure;
    record_.certbotNotBefore = now_ + upgradePause(cfg_.upgradeSchedule, record_.certbotFailures);
    UpgradeTime next = record_.certbotNotBefore;
    if (auto deferral = ctx_.book.deferral(names_); deferral && deferral->until > next) {
      next = deferral->until;
    }
    const bool limited = rateLimitIn(run.output).has_value();
    logPrint(who_ + ": certbot failed for " + joinNames(names_, ',') + " (" + failure + ")" +
                 (limited ? ", refused by the certificate authority for a rate limit" : "") +
                 "; next attempt at " + timeText(next),
             LogPriority::kFailure);
    return UpgradeLook{
        .outcome = limited ? UpgradeOutcome::kRateLimited : UpgradeOutcome::kCertbotFailed,
        .record = record_,
        .nextLook = next};
  }

  // The upgrade ends here, kept in the record for the panel's next configure.
  UpgradeLook stop(const std::string& why) {
    record_.stopped = why;
    logPrint(
        who_ + " stopped: " + why + "; the site stays as it is until the panel configures it again",
        LogPriority::kFailure);
    return UpgradeLook{.record = record_, .nextLook = now_};
  }

  // Another look at `when`, logging `note` when it differs from the last look's.
  UpgradeLook again(std::optional<UpgradeOutcome> outcome, UpgradeTime when, std::string note) {
    if (!note.empty() && note != task_.lastNote) logPrint(who_ + " waits: " + note);
    return UpgradeLook{
        .outcome = outcome, .record = record_, .nextLook = when, .note = std::move(note)};
  }

  const UpgradeContext& ctx_;
  const NodeSettings& cfg_;
  const UpgradeTask& task_;
  const UpgradeTime now_;
  UpgradeRecord record_;
  const SitePlan plan_;
  const std::vector<std::string>& names_;  // plan_'s
  const std::string path_;
  const std::string who_;
};

}  // namespace

UpgradeLook lookAtWaitingSite(const UpgradeContext& ctx, const UpgradeTask& task) {
  return WaitingSiteLook(ctx, task).run();
}

UpgradeScheduler::UpgradeScheduler(UpgradeContext ctx) : ctx_(std::move(ctx)) {
  ctx_.stopping = [this] { return stopping_.load(); };
  ctx_.book.onChange([this] { wake(); });
}

UpgradeScheduler::~UpgradeScheduler() {
  join();
  ctx_.book.onChange(nullptr);
}

void UpgradeScheduler::start() {
  thread_ = std::thread([this] { run(); });
}

void UpgradeScheduler::requestStop() {
  stopping_.store(true);
  MutexLock lock(mu_);
  changed_.notify_all();
}

void UpgradeScheduler::join() {
  requestStop();
  if (thread_.joinable()) thread_.join();
}

void UpgradeScheduler::wake() {
  MutexLock lock(mu_);
  woken_ = true;
  changed_.notify_all();
}

bool UpgradeScheduler::awaitDue() {
  Clock& clock = ctx_.host.clock();
  MutexLock lock(mu_);
  for (;;) {
    if (stopping_.load()) return false;
    woken_ = false;
    const UpgradeTime now = upgradeNow(clock);
    const std::optional<UpgradeTime> next = ctx_.book.nextLook();
    if (next && *next <= now) return true;
    // At most one check interval at a time, so that a step of the calendar clock is caught up.
    std::chrono::seconds wait = ctx_.cfg.upgradeCheckInterval;
    if (next) wait = std::min(wait, std::chrono::duration_cast<std::chrono::seconds>(*next - now));
    const Clock::TimePoint deadline = clock.steadyNow() + wait;
    while (!stopping_.load() && !woken_ && clock.waitUntil(changed_, lock, deadline)) {
    }
  }
}

void UpgradeScheduler::run() {
  while (awaitDue()) {
    for (const UpgradeTask& task : ctx_.book.due(upgradeNow(ctx_.host.clock()))) {
      // Busy before the stop is looked at: a stop that sees the thread idle finds no look begun
      // after it.
      busy_.store(true);
      if (stopping_.load()) {
        busy_.store(false);
        return;
      }
      const UpgradeLook look = lookAtWaitingSite(ctx_, task);
      if (look.outcome) nodeEvents().upgradeAttempted(*look.outcome);
      ctx_.book.settle(task, look);
      busy_.store(false);
    }
  }
}

}  // namespace ingress
