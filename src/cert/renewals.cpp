#include "cert/renewals.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

#include "core/log.h"
#include "core/log_text.h"
#include "core/node_events.h"
#include "core/timestamp.h"

namespace ingress {
namespace {

// While certbot runs, the files are looked at again this often (or after the settle time, when
// shorter), and the settle time starts over when it has ended.
constexpr Clock::Duration kCertbotRecheck = std::chrono::seconds(5);
constexpr Clock::Duration kShortestRecheck = std::chrono::seconds(1);

// A digest of every reading: looks that read the same give the same digest, and looks that
// read differently a different one (but by a chance of about 2^-64), for a fraction of the
// memory of a copy.
std::uint64_t digestOf(const std::map<std::string, FileReading>& files) {
  std::uint64_t h = 0;
  const auto mix = [&h](std::uint64_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  const std::hash<std::string_view> text;
  for (const auto& [path, reading] : files) {
    mix(text(path));
    if (const auto& id = reading.identity) {
      for (const std::uint64_t v :
           {static_cast<std::uint64_t>(id->device), static_cast<std::uint64_t>(id->inode),
            static_cast<std::uint64_t>(id->size), static_cast<std::uint64_t>(id->modified.tv_sec),
            static_cast<std::uint64_t>(id->modified.tv_nsec),
            static_cast<std::uint64_t>(id->regular)}) {
        mix(v);
      }
    } else {
      mix(text(reading.error));
    }
  }
  return h;
}

// `files` as the web server loaded them at `loaded`: those changed since are none it loaded.
std::map<std::string, FileReading> loadedReadings(const std::map<std::string, FileReading>& files,
                                                  const Result<Timestamp>& loaded) {
  std::map<std::string, FileReading> out = files;
  if (!loaded) return out;
  for (auto& [path, reading] : out) {
    if (!reading.identity) continue;
    const timespec& changed = reading.identity->modified;
    if (changed.tv_sec > loaded->seconds ||
        (changed.tv_sec == loaded->seconds && changed.tv_nsec > loaded->nanos)) {
      reading = FileReading{.error = "changed after the web server started"};
    }
  }
  return out;
}

std::string sitesText(std::size_t n) { return std::to_string(n) + (n == 1 ? " site" : " sites"); }

}  // namespace

std::string siteListText(const std::vector<WatchedSite>& sites, std::size_t most) {
  std::string out;
  for (std::size_t i = 0; i < sites.size() && i < most; ++i) {
    if (i > 0) out += ", ";
    out += escapeControlBytes(sites[i].app) + " (" + escapeControlBytes(sites[i].domain) + ")";
  }
  if (sites.size() > most) out += ", and " + std::to_string(sites.size() - most) + " more";
  return out;
}

Renewals::Renewals(CertificateWatch& watch, WebServer& web, Host& host, RenewalSettings settings)
    : watch_(watch),
      web_(web),
      clock_(host.clock()),
      host_(host),
      settings_(std::move(settings)),
      retryPause_(settings_.firstRetryPause) {}

Renewals::~Renewals() { stop(); }

std::vector<WatchedSite> Renewals::waitingSites(const CertificateScan& scan) {
  std::vector<WatchedSite> waiting;
  const Readings& applied = *applied_;
  const auto changed = [&](const std::string& path) {
    if (path.empty()) return false;
    const auto now = scan.files.find(path);
    const auto loaded = applied.find(path);
    return now != scan.files.end() && loaded != applied.end() && now->second != loaded->second;
  };
  for (const WatchedSite& site : scan.sites) {
    if (changed(site.certificate) || changed(site.key)) waiting.push_back(site);
  }
  return waiting;
}

void Renewals::reportUnusable(const std::vector<std::pair<WatchedSite, std::string>>& unusable) {
  std::map<std::string, std::string> reported;
  for (const auto& [site, problem] : unusable) {
    const auto it = reported_.find(site.app);
    if (it == reported_.end() || it->second != problem) {
      logPrint("certificate files of site " + siteListText({site}) +
               " changed but cannot be loaded, so no certificate change is applied until they "
               "can: " +
               escapeControlBytes(problem));
    }
    reported.emplace(site.app, problem);
  }
  reported_ = std::move(reported);
}

Clock::TimePoint Renewals::check() {
  const CertificateScan scan = watch_.scan();
  const Clock::TimePoint now = clock_.steadyNow();
  bool first = false;
  {
    MutexLock lock(mu_);
    first = !applied_;
  }
  // At the first look, when the web server last loaded its files from disk.
  const Result<Timestamp> loaded =
      first ? host_.unitStartTime(settings_.webServerUnit) : fail("asked at the first look");
  std::vector<WatchedSite> waiting;
  {
    MutexLock lock(mu_);
    if (!applied_) applied_ = loadedReadings(scan.files, loaded);
    // A path named for the first time (a new site, or one written anew) is taken as loaded; one
    // no longer named (a removed site) is forgotten.
    std::erase_if(*applied_,
                  [&scan](const auto& entry) { return !scan.files.contains(entry.first); });
    for (const auto& [path, reading] : scan.files) applied_->try_emplace(path, reading);
    if (const std::uint64_t seen = digestOf(scan.files); seen != lastSeen_) {
      lastSeen_ = seen;
      lastChange_ = now;
    }
    waiting = waitingSites(scan);
  }
  const Clock::TimePoint nextPoll = now + settings_.pollInterval;
  MutexLock lock(mu_);
  if (waiting.empty()) {
    reported_.clear();
    unusable_ = 0;
  }
  nodeEvents().certificateChangesWaiting(waiting.size(), unusable_);
  if (waiting.empty() || stopping_) return nextPoll;
  if (now < lastChange_ + settings_.settleTime) {
    return std::min(nextPoll, lastChange_ + settings_.settleTime);
  }
  if (now < retryAt_) return std::min(nextPoll, retryAt_);
  lock.unlock();
  if (certbotBusy(host_, settings_.certbotLockFiles)) {
    // certbot may still write; what it leaves must settle once it has ended.
    lock.lock();
    lastChange_ = now;
    return now + std::max(kShortestRecheck, std::min({kCertbotRecheck, settings_.settleTime,
                                                      settings_.pollInterval}));
  }
  // Settled, and no certbot writes: the pairs are read and checked (outside the lock: a restart
  // may be beginning). Checked earlier, certbot's links could be caught half moved.
  std::vector<std::pair<WatchedSite, std::string>> unusable;
  for (const WatchedSite& site : waiting) {
    if (std::string problem = watch_.problem(site, scan); !problem.empty()) {
      unusable.emplace_back(site, std::move(problem));
    }
  }
  lock.lock();
  reportUnusable(unusable);
  unusable_ = unusable.size();
  nodeEvents().certificateChangesWaiting(waiting.size(), unusable_);
  if (!unusable.empty()) return nextPoll;
  lock.unlock();
  return apply(waiting);
}

Clock::TimePoint Renewals::apply(const std::vector<WatchedSite>& sites) {
  const Status applied = web_.applyAfterChanges();
  const Clock::TimePoint now = clock_.steadyNow();
  nodeEvents().certificateChangesApplied(applied ? RestartOutcome::kSuccess
                                                 : RestartOutcome::kFailure);
  const std::string changes = "certificate changes of " + sitesText(sites.size());
  MutexLock lock(mu_);
  if (applied) {
    retryPause_ = settings_.firstRetryPause;
    logPrint(changes + " applied (" + settings_.applyText + "): " + siteListText(sites));
    lock.unlock();
    if (settings_.applied) settings_.applied(sites);
    return now + settings_.pollInterval;
  }
  retryAt_ = now + retryPause_;
  logPrint(changes + " not applied: " + applied.error().message() + "; trying again in " +
           secondsText(std::chrono::ceil<std::chrono::milliseconds>(retryPause_)) +
           " s: " + siteListText(sites));
  retryPause_ = std::min(retryPause_ * 2, settings_.longestRetryPause);
  return retryAt_;
}

void Renewals::restartBegins() {
  CertificateScan scan = watch_.scan();
  MutexLock lock(mu_);
  beginning_ = std::move(scan.files);
}

void Renewals::restartEnded(bool succeeded) {
  MutexLock lock(mu_);
  if (succeeded && beginning_) applied_ = std::move(*beginning_);
  beginning_.reset();
}

void Renewals::start() {
  thread_ = std::thread([this] {
    for (;;) {
      const Clock::TimePoint next = check();
      MutexLock lock(mu_);
      while (!stopping_ && clock_.steadyNow() < next) clock_.waitUntil(wake_, lock, next);
      if (stopping_) return;
    }
  });
}

void Renewals::stopSoon() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void Renewals::stop() {
  stopSoon();
  if (thread_.joinable()) thread_.join();
}

}  // namespace ingress
