#include "site/restart_gate.h"

#include <algorithm>
#include <exception>

#include "core/child_types.h"
#include "core/log.h"
#include "core/node_events.h"
#include "core/timestamp.h"

namespace ingress {
namespace {

constexpr std::chrono::milliseconds kStopCheck{250};

// Runs `step`; an exception (no memory) becomes its error, so the gate's state stays whole.
Status runStep(const std::function<Status()>& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    return fail(std::string("unexpected failure: ") + e.what());
  }
}

std::string changesText(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " change" : " changes");
}

}  // namespace

Clock::TimePoint nextRestartMayBegin(std::span<const Clock::TimePoint> begun, Clock::TimePoint now,
                                     const RestartWindow& window) {
  if (window.burst == 0 || begun.size() < window.burst) return now;
  return std::max(now, begun[begun.size() - window.burst] + window.interval);
}

RestartGate::RestartGate(std::string what, RestartWindow window, Clock& clock)
    : what_(std::move(what)), window_(window), clock_(clock) {}

std::size_t RestartGate::callers() {
  MutexLock lock(mu_);
  return callers_;
}

Status RestartGate::changeThenRestart(const std::function<Status()>& change,
                                      const std::function<Status()>& restart) {
  MutexLock lock(mu_);
  ++callers_;
  if (change) {
    const std::uint64_t ticket = nextTicket_++;
    while (servingTicket_ != ticket || restarting_ || ticket >= closeTicket_) {
      lock.wait(changed_);
    }
    lock.unlock();
    Status changed = runStep(change);
    lock.lock();
    ++servingTicket_;
    changed_.notify_all();
    if (!changed) {
      --callers_;
      return changed;
    }
  }
  // Joins the callers that the next restart serves: it has not begun, so it begins after this
  // caller's change.
  if (!next_) next_ = std::make_shared<Batch>();
  const std::shared_ptr<Batch> batch = next_;
  ++batch->callers;
  while (!batch->done) {
    if (leading_) {
      lock.wait(changed_);
      continue;
    }
    // This caller runs the restart for every caller of its batch.
    leading_ = true;
    prepareRestart(lock);
    const std::size_t changes = batch->callers;
    lock.unlock();
    const Stopwatch took(clock_);
    Status outcome = runStep(restart);
    const std::string timing =
        secondsText(std::chrono::duration_cast<std::chrono::milliseconds>(took.elapsed()));
    if (outcome) {
      logPrint(what_ + " done in " + timing + " s for " + changesText(changes));
    } else {
      logPrint(
          outcome.error().message() + " (after " + timing + " s, for " + changesText(changes) + ")",
          LogPriority::kFailure);
    }
    lock.lock();
    batch->outcome = std::move(outcome);
    batch->done = true;
    restarting_ = false;
    closeTicket_ = kOpen;
    leading_ = false;
    changed_.notify_all();
  }
  --callers_;
  return batch->outcome;
}

void RestartGate::prepareRestart(MutexLock& lock) {
  const Stopwatch held(clock_);
  awaitWindow(lock);
  // The changes that arrived by now are applied first and served too; later ones wait.
  closeTicket_ = nextTicket_;
  while (servingTicket_ != closeTicket_) lock.wait(changed_);
  restarting_ = true;
  next_.reset();
  if (window_.burst > 0) begun_.push_back(clock_.steadyNow());
  nodeEvents().restartGateWaited(held.elapsed());
}

void RestartGate::awaitWindow(MutexLock& lock) {
  if (window_.burst == 0) return;
  bool logged = false;
  for (;;) {
    const Clock::TimePoint now = clock_.steadyNow();
    // Only the restarts within the window count, for the bound and for the log.
    std::erase_if(begun_, [&](Clock::TimePoint t) { return t + window_.interval <= now; });
    const Clock::TimePoint opens = nextRestartMayBegin(begun_, now, window_);
    // A stop whose grace period has ended starts no program: the restart fails at once, and
    // the callers get their answers before the daemon ends.
    if (opens <= now || newChildrenRefused()) return;
    if (!logged) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(opens - now);
      const std::size_t n = begun_.size();
      logPrint(what_ + " waits " + secondsText(wait) + " s: " + std::to_string(n) +
               (n == 1 ? " restart" : " restarts") + " began in the last " +
               secondsText(window_.interval) +
               " s, as many as SEVLO_RESTART_BURST allows per SEVLO_RESTART_INTERVAL (the service "
               "manager's start limit)");
      logged = true;
    }
    // Woken by the gate's own events, and at least every kStopCheck to look for a stop.
    clock_.waitUntil(changed_, lock, std::min(opens, now + kStopCheck));
  }
}

}  // namespace ingress
