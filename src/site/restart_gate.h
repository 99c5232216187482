// The web server's restarts, one at a time and shared: a restart serves every change written
// before it began (group commit), and no more begin within a window than the service
// manager's start limit allows, so a burst of changes never leaves the unit stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"

namespace ingress {

// At most `burst` restarts begin within any `interval`; a burst of 0 sets no bound.
struct RestartWindow {
  std::size_t burst = 4;
  std::chrono::milliseconds interval = std::chrono::seconds(10);
};

// When one more restart may begin under `window`, given when the restarts so far began
// (`begun`, oldest first) and the time `now`: `now` when fewer than window.burst of them began
// within window.interval before it (or the burst is 0), else the moment the one that began
// window.burst restarts ago leaves the window.
Clock::TimePoint nextRestartMayBegin(std::span<const Clock::TimePoint> begun, Clock::TimePoint now,
                                     const RestartWindow& window);

class RestartGate {
 public:
  // `what` names the restart in the log ("systemctl restart sevlo"); the window is measured,
  // and waited for, on `clock`, which must outlive the gate.
  RestartGate(std::string what, RestartWindow window, Clock& clock);
  RestartGate(const RestartGate&) = delete;
  RestartGate& operator=(const RestartGate&) = delete;

  // Applies `change` (when given) alone: in arrival order, while no restart runs and no other
  // change is being applied. A change that fails returns its error; nothing is restarted for
  // it. Then waits for a restart that begins after the change and returns that restart's
  // outcome. `restart` runs the restart: one caller runs it for every caller waiting when it
  // begins, at most one runs at a time, and it begins only once the window allows (each such
  // wait is logged in one entry: how long, and why) and the changes that arrived before it
  // have been applied. Waiting holds no lock and spins on nothing; a wait for the window ends
  // early when a stop's grace period is over (newChildrenRefused: the restart then fails at
  // once, and the callers are answered before the daemon ends).
  Status changeThenRestart(const std::function<Status()>& change,
                           const std::function<Status()>& restart) EXCLUDES(mu_);

  // Callers inside changeThenRestart now: applying or waiting to apply a change, waiting for
  // or running a restart.
  std::size_t callers() EXCLUDES(mu_);

 private:
  // The callers one restart serves, and its outcome once it has run.
  struct Batch {
    bool done = false;
    Status outcome;
  };
  static constexpr std::uint64_t kOpen = UINT64_MAX;

  // As the leader of next_'s restart: waits for the window and for the changes that arrived
  // before it, then marks the restart begun (mu_ stays held but for waits).
  void prepareRestart(MutexLock& lock) REQUIRES(mu_);
  // Waits until the window lets one more restart begin.
  void awaitWindow(MutexLock& lock) REQUIRES(mu_);

  const std::string what_;
  const RestartWindow window_;
  Clock& clock_;
  Mutex mu_;
  std::condition_variable changed_;
  // Changes apply one at a time in ticket order; those from closeTicket_ on wait for the
  // restart being prepared to end.
  std::uint64_t nextTicket_ GUARDED_BY(mu_) = 0;
  std::uint64_t servingTicket_ GUARDED_BY(mu_) = 0;  // applying, or next to apply
  std::uint64_t closeTicket_ GUARDED_BY(mu_) = kOpen;
  bool restarting_ GUARDED_BY(mu_) = false;  // a restart runs
  bool leading_ GUARDED_BY(mu_) = false;     // a caller is bringing next_'s restart about
  std::size_t callers_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<Batch> next_ GUARDED_BY(mu_);          // the callers the next restart serves
  std::vector<Clock::TimePoint> begun_ GUARDED_BY(mu_);  // restarts begun within the window
};

}  // namespace ingress
