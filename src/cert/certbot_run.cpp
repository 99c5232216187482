#include "cert/certbot_run.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "core/fifo_mutex.h"
#include "core/log.h"
#include "core/node_events.h"
#include "core/timestamp.h"

namespace ingress {
namespace {

using std::chrono::milliseconds;

// certbot holds an exclusive lock on its configuration, work and logs directories for a whole
// run, host-wide. A second run does not wait for it: it prints this line (its LockError) and
// ends with exit status 1. Only the two together tell a held lock from any other failure,
// which also ends with status 1.
constexpr std::string_view kAnotherInstanceLine = "Another instance of Certbot is already running.";
constexpr int kAnotherInstanceExitStatus = 1;

bool hasLine(std::string_view text, std::string_view line) {
  for (std::size_t at = text.find(line); at != std::string_view::npos;
       at = text.find(line, at + 1)) {
    const std::size_t end = at + line.size();
    const bool starts = at == 0 || text[at - 1] == '\n';
    const bool ends = end == text.size() || text[end] == '\n' || text[end] == '\r';
    if (starts && ends) return true;
  }
  return false;
}

// Certificate requests take their turn here, first come, first served.
FifoMutex& certbotTurn() {
  static FifoMutex turn;
  return turn;
}

}  // namespace

std::uint64_t certbotQueueLength() { return certbotTurn().waiting(); }

bool certbotBusy(Host& host, std::span<const std::string_view> lockFiles) {
  if (certbotTurn().busy()) return true;
  return std::ranges::any_of(lockFiles,
                             [&host](std::string_view lock) { return host.fileLockHeld(lock); });
}

bool anotherCertbotHeldItsLock(const HostCommandRun& run) {
  return run.exitStatus == kAnotherInstanceExitStatus && hasLine(run.output, kAnotherInstanceLine);
}

Status runCertbot(Host& host, const std::vector<std::string>& args, const CertbotLockWait& wait) {
  return runCertbotCapturing(host, args, wait).status;
}

CertbotRun runCertbotCapturing(Host& host, const std::vector<std::string>& args,
                               const CertbotLockWait& wait) {
  const Stopwatch queued(host.clock());
  std::lock_guard turn(certbotTurn());
  nodeEvents().certbotTurnTaken(queued.elapsed());
  milliseconds waited{0};
  milliseconds pause = wait.firstPause;
  for (;;) {
    HostCommandRun run = host.runProgram("certbot", args, ChildLifetime::kMayOutlive);
    if (!anotherCertbotHeldItsLock(run)) {
      nodeEvents().certbotRunEnded(run.status ? CertbotOutcome::kSuccess : CertbotOutcome::kFailure,
                                   waited);
      return {.status = std::move(run.status), .output = std::move(run.output)};
    }
    if (waited >= wait.total) {
      nodeEvents().certbotRunEnded(CertbotOutcome::kLockWaitExhausted, waited);
      return {.status = fail(Error::wrap("another certbot instance held its lock through " +
                                             secondsText(waited) + " s of waiting: ",
                                         run.status.error())),
              .output = std::move(run.output),
              .lockWaitExhausted = true};
    }
    const milliseconds next = std::min(pause, wait.total - waited);
    logPrint("certbot: another certbot instance holds its lock; trying again in " +
             secondsText(next) + " s (waited " + secondsText(waited) + " s of at most " +
             secondsText(wait.total) + " s)");
    host.clock().sleepFor(next);
    waited += next;
    pause = std::min(pause * 2, wait.longestPause);
  }
}

}  // namespace ingress
