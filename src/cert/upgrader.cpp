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

}  // namespace

UpgradeLook lookAtWaitingSite(const UpgradeContext& ctx, const UpgradeTask& task) {
  const NodeSettings& cfg = ctx.cfg;
  const UpgradeTime now = upgradeNow(ctx.host.clock());
  UpgradeRecord record = task.record;
  const SitePlan plan = planSite(record.site);
  const std::vector<std::string>& names = plan.certificateNames;
  const std::string path = configPath(cfg, task.appID);
  const std::string who = "certificate upgrade of site " + task.appID;

  auto stop = [&](const std::string& why) {
    record.stopped = why;
    logPrint(who + " stopped: " + why +
             "; the site stays as it is until the panel configures it again");
    return UpgradeLook{.record = record, .nextLook = now};
  };
  // Another look at `when`, logging `note` when it differs from the last look's.
  auto again = [&](std::optional<UpgradeOutcome> outcome, UpgradeTime when, std::string note) {
    if (!note.empty() && note != task.lastNote) logPrint(who + " waits: " + note);
    return UpgradeLook{
        .outcome = outcome, .record = record, .nextLook = when, .note = std::move(note)};
  };

  if (now >= record.recordedAt + kUpgradeGivesUpAfter) {
    return stop("no Let's Encrypt certificate in " +
                std::to_string(kUpgradeGivesUpAfter / std::chrono::days(1)) +
                " days (the last failure: " + record.failure + ")");
  }
  const Result<std::string> current = ctx.host.readFile(path);
  if (auto changed = changedSince(current, path, record.siteFileDigest)) return stop(*changed);
  if (!current) {
    return again(std::nullopt, now + cfg.upgradeCheckInterval,
                 "its site file cannot be read (" + current.error().message() + ")");
  }

  auto own = hostAddresses(ctx.lookup, cfg.publicAddresses);
  const std::optional<std::string> notReady =
      own ? namesNotReady(ctx.lookup, names, *own)
          : std::optional<std::string>("this host's addresses are unknown (" +
                                       own.error().message() + ")");
  if (notReady) {
    return again(UpgradeOutcome::kDNSNotReady, now + cfg.upgradeCheckInterval,
                 *notReady + "; looking again every " +
                     std::to_string(cfg.upgradeCheckInterval.count()) + " s");
  }

  UpgradeTime mayRun = record.certbotNotBefore;
  std::string why = "its back-off after " + std::to_string(record.certbotFailures) +
                    " failed certbot runs (CERTBOT_UPGRADE_SCHEDULE)";
  if (auto deferral = ctx.book.deferral(names); deferral && deferral->until > mayRun) {
    mayRun = deferral->until;
    why = deferral->reason;
  }
  if (mayRun > now) {
    return again(std::nullopt, mayRun,
                 joinNames(names, ',') + " resolve to this host; certbot runs at " +
                     timeText(mayRun) + ", after " + why);
  }

  const CertbotRun run = runCertbotCapturing(ctx.host, certbotCertonlyArgs(cfg, names),
                                             {.total = cfg.certbotLockWait});
  // A run the stop cut short says nothing of the names: the record stays as it was.
  if (ctx.stopping && ctx.stopping()) {
    return UpgradeLook{.record = task.record, .nextLook = now, .note = task.lastNote};
  }
  ctx.book.certbotEnded(names, run);
  if (run.status) {
    bool changed = false;
    const SiteFileCheck stillOurs = [&](const Result<std::string>& file) -> Status {
      if (auto why = changedSince(file, path, record.siteFileDigest)) {
        changed = true;
        return fail(*why);
      }
      return {};
    };
    const Status applied = syncSevloSiteConfig(cfg, ctx.host, ctx.web, *plan.file, stillOurs);
    if (applied) {
      logPrint(who + ": " + joinNames(names, ',') +
               " now served with their Let's Encrypt certificate (on the self-signed fallback "
               "since " +
               timeText(record.waitingSince) + ")");
      return UpgradeLook{.outcome = UpgradeOutcome::kUpgraded, .nextLook = now};
    }
    if (changed) return stop(applied.error().message());
    return stop("its Let's Encrypt certificate is filed, but putting the site into force failed (" +
                applied.error().message() + "); the panel's next configure of the site uses it");
  }

  const std::string failure = run.status.error().message();
  if (run.lockWaitExhausted) {
    logPrint(who + ": certbot could not run (" + failure + "); trying again in " +
             std::to_string(cfg.upgradeCheckInterval.count()) + " s");
    return UpgradeLook{.outcome = UpgradeOutcome::kCertbotFailed,
                       .record = record,
                       .nextLook = now + cfg.upgradeCheckInterval,
                       .note = task.lastNote};
  }
  record.certbotFailures += 1;
  record.failure = failure;
  record.certbotNotBefore = now + upgradePause(cfg.upgradeSchedule, record.certbotFailures);
  UpgradeTime next = record.certbotNotBefore;
  if (auto deferral = ctx.book.deferral(names); deferral && deferral->until > next) {
    next = deferral->until;
  }
  const bool limited = rateLimitIn(run.output).has_value();
  logPrint(who + ": certbot failed for " + joinNames(names, ',') + " (" + failure + ")" +
           (limited ? ", refused by the certificate authority for a rate limit" : "") +
           "; next attempt at " + timeText(next));
  return UpgradeLook{
      .outcome = limited ? UpgradeOutcome::kRateLimited : UpgradeOutcome::kCertbotFailed,
      .record = record,
      .nextLook = next};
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
