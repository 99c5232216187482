#include "site/restart_gate.h"

#include <algorithm>
#include <exception>

#include "core/log.h"
#include "core/node_events.h"
#include "core/process.h"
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

RestartGate::RestartGate(std::string what, RestartWindow window)
    : what_(std::move(what)), window_(window) {}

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
    const Stopwatch took;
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
  const Stopwatch held;
  awaitWindow(lock);
  // The changes that arrived by now are applied first and served too; later ones wait.
  closeTicket_ = nextTicket_;
  while (servingTicket_ != closeTicket_) lock.wait(changed_);
  restarting_ = true;
  next_.reset();
  if (window_.burst > 0) begun_.push_back(Clock::now());
  nodeEvents().restartGateWaited(held.elapsed());
}

void RestartGate::awaitWindow(MutexLock& lock) {
  if (window_.burst == 0) return;
  bool logged = false;
  for (;;) {
    const Clock::time_point now = Clock::now();
    while (!begun_.empty() && begun_.front() + window_.interval <= now) begun_.pop_front();
    // A stop whose grace period has ended starts no program: the restart fails at once, and
    // the callers get their answers before the daemon ends.
    if (begun_.size() < window_.burst || newChildrenRefused()) return;
    const Clock::time_point opens = begun_.front() + window_.interval;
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
    lock.waitUntil(changed_, std::min(opens, now + kStopCheck));
  }
}

}  // namespace ingress
