// Running certbot: one run at a time in the daemon, and waiting out another certbot on the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/child_types.h"
#include "core/error.h"
#include "core/host.h"

namespace ingress {

// How a certbot run refused by another certbot's lock is tried again: after pauses that start
// at firstPause and double up to longestPause, adding up to at most `total`.
struct CertbotLockWait {
  std::chrono::milliseconds total = std::chrono::seconds(600);
  std::chrono::milliseconds firstPause = std::chrono::seconds(5);
  std::chrono::milliseconds longestPause = std::chrono::seconds(60);
};

// True when a finished certbot run failed only because another certbot instance on the host
// held certbot's lock.
bool anotherCertbotHeldItsLock(const HostCommandRun& run);

// Certificate requests waiting for their turn to run certbot at this moment.
std::uint64_t certbotQueueLength();

// The lock files certbot takes for a whole run (an exclusive lockf on each), host-wide: in its
// configuration, work and logs directories (certbot's defaults, which the daemon's runs and
// certbot's renewal timer use).
inline constexpr std::string_view kCertbotLockFiles[] = {"/etc/letsencrypt/.certbot.lock",
                                                         "/var/lib/letsencrypt/.certbot.lock",
                                                         "/var/log/letsencrypt/.certbot.lock"};

// True while a certbot run is under way or about to be: one of this daemon's (running or
// waiting its turn in runCertbot), or any certbot on the host (one of `lockFiles` is locked,
// asked through host.fileLockHeld, which takes no lock).
bool certbotBusy(Host& host, std::span<const std::string_view> lockFiles = kCertbotLockFiles);

// Runs the program "certbot" with `args` on `host` (its output logged as for any host
// command). Calls queue in arrival order and only one certbot of this process runs at a time.
// While a run is refused by another certbot's lock, logs one entry
//   "certbot: another certbot instance holds its lock; trying again in P s (waited W s of at
//   most T s)"
// pauses (host.clock().sleepFor) and runs it again, keeping its place at the head of the queue.
// Returns the last run's outcome; when the lock never freed within wait.total, the error
//   "another certbot instance held its lock through T s of waiting: exit status 1"
// with the run's error as its cause.
Status runCertbot(Host& host, const std::vector<std::string>& args, const CertbotLockWait& wait);

// What runCertbotCapturing hands back.
struct CertbotRun {
  Status status;                   // as runCertbot returns it
  std::string output;              // the last run's combined output
  bool lockWaitExhausted = false;  // another certbot held its lock through the whole wait
};

// runCertbot, also handing back the last run's output and whether the lock wait ran out.
CertbotRun runCertbotCapturing(Host& host, const std::vector<std::string>& args,
                               const CertbotLockWait& wait);

}  // namespace ingress
