/*
 * Keeps two maps under one lock: the sites waiting for a Let's Encrypt certificate, and each
 * name's recent certbot failures and rate limit. Panel calls add, replace or drop site records;
 * the scheduler asks for the earliest look, takes copies of the due records, works on them
 * unlocked and hands the results back, where a generation number decides whether they still apply.
 * Changes that reach the state file are saved while the lock is held, so files are written in the
 * order of the changes. The listener is told only after that lock is released, so it may call back
 * into the book.
 */
#include "cert/upgrade_book.h"

#include <algorithm>

#include "core/leftovers.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/timestamp.h"
#include "site/names.h"
#include "site/site_plan.h"

namespace ingress {
namespace {

std::string timeText(UpgradeTime t) {
  return formatRFC3339(Timestamp{.seconds = t.time_since_epoch().count()});
}

// The names a record's certificate covers (planSite: they were checked when it was recorded).
std::vector<std::string> namesOf(const UpgradeRecord& record) {
  return planSite(record.site).certificateNames;
}

}  // namespace

// Taken from the clock's epoch time, not its steady time, because these moments are written to the
// state file and compared again after a restart.
UpgradeTime upgradeNow(Clock& clock) {
  return UpgradeTime(std::chrono::seconds(clock.now().seconds));
}

void removeUpgradeStateLeftovers(const NodeSettings& cfg, Host& host) {
  removeLeftovers(host, pathDir(upgradeStatePath(cfg.stateDir)),
                  {{.what = "temporary upgrade state file",
                    .directory = false,
                    .matches = isTemporaryFileName}});
}

std::unique_ptr<UpgradeBook> UpgradeBook::load(const NodeSettings& cfg, Host& host) {
  auto book = std::make_unique<UpgradeBook>(cfg, host);
  const std::string path = upgradeStatePath(cfg.stateDir);
  // Moves the file out of the way because the next save replaces whatever stands at the path. If
  // the rename fails, the file stays there only until that save.
  auto setAside = [&](const Error& why) {
    const std::string aside = path + ".set-aside-" + fileNameStamp(host.clock().now());
    const std::string head =
        "upgrade state file " + path + " could not be loaded in full (" + why.message() + "); ";
    if (Status moved = host.renameFile(path, aside); !moved) {
      logPrint(head + "setting it aside failed: " + moved.error().message(), LogPriority::kFailure);
      return;
    }
    logPrint(head + "set aside as " + aside, LogPriority::kFailure);
  };
  auto text = host.readFile(path);
  if (!text) {
    // A missing file is the normal first start and is not logged. After another read error the
    // book starts empty too, but the file is set aside first.
    if (text.error().code() != ErrorCode::kNotFound) setAside(text.error());
    return book;
  }
  DecodedUpgradeState decoded = decodeUpgradeState(*text);
  if (decoded.stopped) setAside(*decoded.stopped);
  const UpgradeTime now = upgradeNow(host.clock());
  MutexLock lock(book->mu_);  // not shared yet; taken so that every use is under it
  book->names_ = std::move(decoded.state.names);
  // Generations and look times are not in the file, so each record gets fresh ones. Nothing is
  // saved here: after a set-aside, no state file exists until the first change.
  for (auto& [appID, record] : decoded.state.sites) {
    book->sites_[appID] =
        Entry{.record = std::move(record), .generation = book->nextGeneration_++, .nextLook = now};
  }
  return book;
}

void UpgradeBook::onChange(std::function<void()> listener) {
  MutexLock lock(listenerMu_);
  listener_ = std::move(listener);
}

void UpgradeBook::changed() {
  std::function<void()> listener;
  {
    MutexLock lock(listenerMu_);
    // Copied so that the call below holds no lock, and a listener may itself call onChange. A
    // listener replaced at that very moment can still be called once more.
    listener = listener_;
  }
  if (listener) listener();
}

std::optional<Deferral> UpgradeBook::deferral(const std::vector<std::string>& names) {
  const UpgradeTime now = upgradeNow(host_.clock());
  MutexLock lock(mu_);
  std::optional<Deferral> latest;
  for (const std::string& name : names) {
    auto it = names_.find(name);
    if (it == names_.end()) continue;
    const NameFailures& n = it->second;
    const UpgradeTime frees = failureBudgetFrees(n.failures, now);
    // Only a strictly later end replaces the one found, so the reason belongs to the name that
    // holds things up longest. With one name free at 10:20 and another limited until 11:00, the
    // answer is 11:00 with the second name's reason. An end equal to now defers nothing.
    if (frees > now && (!latest || frees > latest->until)) {
      latest = Deferral{.reason = name + " has had " + std::to_string(kFailuresPerNamePerWindow) +
                                  " failed certbot runs within the hour, as many as the "
                                  "certificate authority allows",
                        .until = frees};
    }
    if (n.limitedUntil && *n.limitedUntil > now && (!latest || *n.limitedUntil > latest->until)) {
      latest = Deferral{.reason = "the certificate authority limits requests for " + name +
                                  " until " + timeText(*n.limitedUntil),
                        .until = *n.limitedUntil};
    }
  }
  return latest;
}

void UpgradeBook::certbotEnded(const std::vector<std::string>& names, const CertbotRun& run) {
  // A success, or a run another certbot's lock kept from the authority, costs nothing there.
  if (run.status || run.lockWaitExhausted) return;
  const UpgradeTime now = upgradeNow(host_.clock());
  const std::optional<RateLimit> limit = rateLimitIn(run.output);
  {
    MutexLock lock(mu_);
    for (const std::string& name : names) {
      NameFailures& n = names_[name];
      // Old failures are dropped before the new one is added, so the list does not grow beyond the
      // window.
      n.failures = failuresWithinWindow(n.failures, now);
      n.failures.push_back(now);
      if (limit) {
        const UpgradeTime ends = rateLimitEnds(*limit, now);
        // A limit is only ever extended: if 12:00 is held and a new run reports 11:30, 12:00
        // stays. The limit is put on each name of the run.
        if (!n.limitedUntil || ends > *n.limitedUntil) n.limitedUntil = ends;
      }
    }
    saveLocked();
  }
  changed();
}

void UpgradeBook::siteConfigured(const SiteRequest& site, const std::optional<FallbackCause>& cause,
                                 const std::optional<std::string>& written) {
  const UpgradeTime now = upgradeNow(host_.clock());
  {
    MutexLock lock(mu_);
    auto it = sites_.find(site.appID);
    // Both are needed for a record: the cause to explain the wait, and the written text to take
    // the digest from.
    if (!cause || !written) {
      if (it == sites_.end()) return;
      logPrint("site " + site.appID +
               " no longer waits for a Let's Encrypt certificate: the panel configured it again");
      sites_.erase(it);
    } else {
      // The new generation makes settle discard the result of a look still under way on the old
      // record. The look is due at once, separately from the pause that holds certbot back.
      Entry entry{.generation = nextGeneration_++, .nextLook = now};
      UpgradeRecord& r = entry.record;
      r.site = site;
      r.site.forceSelfSigned = false;
      r.siteFileDigest = siteFileDigest(*written);
      r.failure = cause->failure;
      r.waitingSince = it != sites_.end() ? it->second.record.waitingSince : now;
      r.recordedAt = now;
      // A deferral never ran certbot and counts 0, a failed run counts 1. Whatever count the old
      // record had reached is given up.
      r.certbotFailures = cause->certbotFailed ? 1 : 0;
      r.certbotNotBefore = now + upgradePause(cfg_.upgradeSchedule, r.certbotFailures);
      logPrint("site " + site.appID + " is on its self-signed fallback (" + r.failure +
               "); it moves to Let's Encrypt by itself once " + joinNames(namesOf(r), ',') +
               " resolve to this host");
      // Comes after the log entry, which still reads the record through a reference into the entry
      // moved here.
      sites_.insert_or_assign(site.appID, std::move(entry));
    }
    saveLocked();
  }
  changed();
}

// The callback runs with the book's lock held, so it must not call the book's public methods,
// which take that lock.
void UpgradeBook::dropSites(
    const std::function<std::optional<std::string>(const std::string& appID, const Entry& entry)>&
        why) {
  {
    MutexLock lock(mu_);
    bool dropped = false;
    for (auto it = sites_.begin(); it != sites_.end();) {
      // Taken before the erase, which invalidates the current iterator but no other in a map.
      auto next = std::next(it);
      if (const std::optional<std::string> reason = why(it->first, it->second)) {
        logPrint("site " + it->first +
                 " no longer waits for a Let's Encrypt certificate: " + *reason);
        sites_.erase(it);
        dropped = true;
      }
      it = next;
    }
    if (!dropped) return;
    saveLocked();
  }
  changed();
}

void UpgradeBook::forgetNames(const std::vector<std::string>& names) {
  dropSites([&names](const std::string&, const Entry& entry) -> std::optional<std::string> {
    const std::vector<std::string> own = namesOf(entry.record);
    // One shared name is enough to drop the whole record, as one certificate covers all its names.
    // The reason quotes the first of the site's own names that matches.
    auto shared = std::find_first_of(own.begin(), own.end(), names.begin(), names.end());
    if (shared == own.end()) return std::nullopt;
    return "the panel removed Let's Encrypt for " + *shared;
  });
}

void UpgradeBook::siteFileRemoved(const std::string& path) {
  dropSites([this, &path](const std::string& appID, const Entry&) -> std::optional<std::string> {
    // The record holds no path, so it is rebuilt from the app and compared as text; another
    // spelling of the same path matches nothing.
    if (configPath(cfg_, appID) != path) return std::nullopt;
    return "its site file was removed";
  });
}

std::optional<UpgradeTime> UpgradeBook::nextLook() {
  MutexLock lock(mu_);
  std::optional<UpgradeTime> earliest;
  for (const auto& [appID, entry] : sites_) {
    // A stopped record keeps its old look time, which would otherwise be reported as due again and
    // again.
    if (!entry.record.stopped.empty()) continue;
    if (!earliest || entry.nextLook < *earliest) earliest = entry.nextLook;
  }
  return earliest;
}

// Records are copied, not taken out or marked: until settle moves the look time, another call
// returns the same tasks.
std::vector<UpgradeTask> UpgradeBook::due(UpgradeTime now) {
  MutexLock lock(mu_);
  std::vector<std::pair<UpgradeTime, UpgradeTask>> due;
  for (const auto& [appID, entry] : sites_) {
    if (!entry.record.stopped.empty() || entry.nextLook > now) continue;
    due.emplace_back(entry.nextLook, UpgradeTask{.appID = appID,
                                                 .record = entry.record,
                                                 .generation = entry.generation,
                                                 .lastNote = entry.lastNote});
  }
  // The map yields sites by app, and a stable sort keeps that order for equal times: a at 10:05, b
  // at 10:00 and c at 10:05 come out as b, a, c.
  std::stable_sort(due.begin(), due.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<UpgradeTask> tasks;
  tasks.reserve(due.size());
  for (auto& [when, task] : due) tasks.push_back(std::move(task));
  return tasks;
}

void UpgradeBook::settle(const UpgradeTask& task, const UpgradeLook& look) {
  {
    MutexLock lock(mu_);
    auto it = sites_.find(task.appID);
    // The panel configured the site again meanwhile: its new record stands.
    if (it == sites_.end() || it->second.generation != task.generation) return;
    if (!look.record) {
      sites_.erase(it);
      saveLocked();
    } else {
      Entry& entry = it->second;
      entry.nextLook = look.nextLook;
      entry.lastNote = look.note;
      // The look time and note live in memory only, so a look that changes just these writes no
      // file.
      if (entry.record == *look.record) return;
      entry.record = *look.record;
      saveLocked();
    }
  }
  changed();
}

std::vector<WaitingUpgrade> UpgradeBook::waiting() {
  MutexLock lock(mu_);
  std::vector<WaitingUpgrade> out;
  for (const auto& [appID, entry] : sites_) {
    const std::vector<std::string> names = namesOf(entry.record);
    WaitingUpgrade w{.app = appID,
                     .domain = names.empty() ? "" : names.front(),
                     .waitingSince = entry.record.waitingSince.time_since_epoch().count()};
    // A stopped site is still listed as waiting, but without a next attempt.
    if (entry.record.stopped.empty()) w.nextAttempt = entry.nextLook.time_since_epoch().count();
    out.push_back(std::move(w));
  }
  return out;
}

// Expired failures and limits may still appear here, since they are cleared out only when the book
// is saved.
UpgradeState UpgradeBook::state() {
  MutexLock lock(mu_);
  UpgradeState state;
  state.names = names_;
  for (const auto& [appID, entry] : sites_) state.sites[appID] = entry.record;
  return state;
}

// Prunes the names in memory as well as in the file, then writes a full snapshot rather than a
// difference, so one successful save makes up for earlier failed ones.
void UpgradeBook::saveLocked() {
  const UpgradeTime now = upgradeNow(host_.clock());
  // What no longer limits anything is not kept.
  for (auto it = names_.begin(); it != names_.end();) {
    NameFailures& n = it->second;
    n.failures = failuresWithinWindow(n.failures, now);
    if (n.limitedUntil && *n.limitedUntil <= now) n.limitedUntil.reset();
    // Erasing returns the following iterator, so the loop advances exactly once either way.
    it = n.failures.empty() && !n.limitedUntil ? names_.erase(it) : std::next(it);
  }
  UpgradeState state;
  state.names = names_;
  for (const auto& [appID, entry] : sites_) state.sites[appID] = entry.record;
  const std::string path = upgradeStatePath(cfg_.stateDir);
  // A folder that cannot be made fails the replace below, which names the cause.
  (void)host_.makeDirectories(cfg_.stateDir, kDirMode);
  if (Status saved =
          host_.replaceFile(path, encodeUpgradeState(state), kFileMode, PriorMode::kDrop);
      !saved) {
    logPrint("could not save upgrade state file: " + saved.error().message() +
                 " (kept in memory; the next change saves it all)",
             LogPriority::kFailure);
  }
}

}  // namespace ingress
