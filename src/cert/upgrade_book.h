// The book of sites waiting to move from the self-signed fallback to Let's Encrypt, and of each
// name's certbot failures: kept in memory, saved to the state file after every change, shared
// by the panel's certificate requests and the upgrade scheduler.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cert/certbot_run.h"
#include "cert/upgrade_state.h"
#include "core/config.h"
#include "core/host.h"
#include "core/mutex.h"
#include "core/node_events.h"
#include "site/site_request.h"

namespace ingress {

// Why certbot is not run for some names now, and when it may be again.
struct Deferral {
  std::string reason;  // e.g. "a.example has had 5 failed certbot runs within the hour, ..."
  UpgradeTime until;
};

// Why a configure ended on the self-signed fallback although it was not forced.
struct FallbackCause {
  std::string failure;         // certbot's failure, or the deferral's reason
  bool certbotFailed = false;  // certbot ran and failed (else it was not run: deferred)
};

// A record as the scheduler takes it to work on: a copy, with what identifies its version.
struct UpgradeTask {
  std::string appID;
  UpgradeRecord record;
  std::uint64_t generation = 0;  // changes whenever the panel replaces or drops the record
  std::string lastNote;          // what the last look found, for logging changes only
};

// What a look at a task ends with.
struct UpgradeLook {
  std::optional<UpgradeOutcome> outcome;  // for the metrics; none when nothing was tried
  std::optional<UpgradeRecord> record;    // the record afterwards; nullopt: done, dropped
  UpgradeTime nextLook;                   // when to look again (while not stopped)
  std::string note;                       // what this look found (UpgradeTask::lastNote)
};

// The current time on `clock`, in whole seconds.
UpgradeTime upgradeNow(Clock& clock);

// Removes the temporary files that saves of an earlier run left beside the state file
// (isTemporaryFileName's shape: the run ended mid-save), logging each (core/leftovers). For
// start-up, before UpgradeBook::load.
void removeUpgradeStateLeftovers(const NodeSettings& cfg, Host& host);

class UpgradeBook {
 public:
  // Loads the state file from cfg.stateDir through `host` (which must outlive the book). A missing
  // file gives an empty book; one that cannot be read or decoded in full is renamed to
  // "<path>.set-aside-<UTC time>" with one log entry, "upgrade state file <path> could not be
  // loaded in full (<reason>); set aside as <aside>", and the book holds what was decoded
  // before the fault. Every waiting site is looked at from now on.
  static std::unique_ptr<UpgradeBook> load(const NodeSettings& cfg, Host& host);

  UpgradeBook(const NodeSettings& cfg, Host& host) : cfg_(cfg), host_(host) {}
  UpgradeBook(const UpgradeBook&) = delete;
  UpgradeBook& operator=(const UpgradeBook&) = delete;

  // Called (without the book's lock) after every change of what is due when.
  void onChange(std::function<void()> listener) EXCLUDES(mu_);

  // --- the panel's requests and the scheduler alike
  // When certbot may run for `names`: the latest of the moments each name's failure budget
  // frees (failureBudgetFrees) and its rate limit ends; nullopt when it may now.
  std::optional<Deferral> deferral(const std::vector<std::string>& names) EXCLUDES(mu_);
  // Counts certbot's `run` for `names` when it reached the authority: a failure for each name,
  // and the end of a rate limit its output reports (rateLimitIn, rateLimitEnds). A run refused
  // by another certbot's lock, or a success, counts nothing. Saves.
  void certbotEnded(const std::vector<std::string>& names, const CertbotRun& run) EXCLUDES(mu_);

  // --- the panel's requests
  // A /v1/ssl/configure of `site` ended. With a `cause` and the text `written` to its site file,
  // the site is recorded (replacing its record: the time it has waited since is kept), its
  // certbot back-off starting over from `cause`, and one entry is logged. Otherwise its record,
  // if any, is dropped. Saves.
  void siteConfigured(const SiteRequest& site, const std::optional<FallbackCause>& cause,
                      const std::optional<std::string>& written) EXCLUDES(mu_);
  // Drops every record that shares a name with `names` (/v1/ssl/remove-letsencrypt). Saves.
  void forgetNames(const std::vector<std::string>& names) EXCLUDES(mu_);
  // Drops the record of the site whose file is `path` (the cleanup removed it). Saves.
  void siteFileRemoved(const std::string& path) EXCLUDES(mu_);

  // --- the scheduler
  // The earliest time a waiting (not stopped) record is to be looked at, if any.
  std::optional<UpgradeTime> nextLook() EXCLUDES(mu_);
  // Every waiting record due at `now`, oldest look first.
  std::vector<UpgradeTask> due(UpgradeTime now) EXCLUDES(mu_);
  // Applies `look` to the task's record, unless the panel replaced or dropped it meanwhile;
  // saves when the record changed.
  void settle(const UpgradeTask& task, const UpgradeLook& look) EXCLUDES(mu_);

  // --- the metrics
  std::vector<WaitingUpgrade> waiting() EXCLUDES(mu_);

  // What is kept now, as the state file holds it (tests).
  UpgradeState state() EXCLUDES(mu_);

 private:
  struct Entry {
    UpgradeRecord record;
    std::uint64_t generation = 0;
    UpgradeTime nextLook;
    std::string lastNote;
  };

  // Writes the whole book to the state file in one step (replaceFile), making the folder
  // first; a failure is logged and the next save writes everything again.
  void saveLocked() REQUIRES(mu_);
  // Tells the listener.
  void changed() EXCLUDES(mu_);
  // Drops every site for which `why` gives a reason, logging "site <app> no longer waits for a
  // Let's Encrypt certificate: <reason>" each; saves and tells the listener when any went.
  void dropSites(const std::function<std::optional<std::string>(const std::string& appID,
                                                                const Entry& entry)>& why)
      EXCLUDES(mu_);

  const NodeSettings cfg_;
  Host& host_;
  Mutex mu_;
  std::map<std::string, Entry, std::less<>> sites_ GUARDED_BY(mu_);
  std::map<std::string, NameFailures, std::less<>> names_ GUARDED_BY(mu_);
  std::uint64_t nextGeneration_ GUARDED_BY(mu_) = 1;
  Mutex listenerMu_;
  std::function<void()> listener_ GUARDED_BY(listenerMu_);
};

}  // namespace ingress
