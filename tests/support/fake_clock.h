// Test helper: a Clock whose time moves only when the test says, so waits and windows are
// tested without real time passing. Sleeps pass at once and are recorded; a timed wait lasts
// until its condition variable is notified or the test moves the time to its deadline.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "core/clock.h"

namespace ingress::test {

class FakeClock final : public Clock {
 public:
  // Where the calendar time starts: 2027-03-01T10:00:00Z.
  static Timestamp fixedNow();

  Timestamp now() override;
  TimePoint steadyNow() override;
  // Records `d`, then moves the time on by it at once, as advance() does.
  void sleepFor(Duration d) override;
  // Returns at once when the deadline has passed; otherwise when `cv` is notified, advance() or
  // sleepFor() reaches the deadline, or spuriously after a few milliseconds of real time (so no
  // notification is lost: callers loop on their condition).
  bool waitUntil(std::condition_variable& cv, MutexLock& lock, TimePoint deadline) override;

  // Moves both clocks on by `d` and wakes every wait whose deadline that reaches.
  void advance(Duration d);
  // Sets the calendar time; the steady clock stays where it is.
  void setNow(const Timestamp& t);
  // Every sleepFor so far, in order.
  std::vector<Duration> sleeps() const;
  // Waits, in real time up to a generous bound, until `n` threads are inside waitUntil and not
  // yet woken by the time; false when they never are.
  bool awaitWaiters(std::size_t n);

 private:
  struct Waiter {
    std::condition_variable* cv;
    TimePoint deadline;
  };
  // Moves the time on by `d` and wakes the waits it reaches. Caller holds mu_.
  void advanceLocked(Duration d);

  mutable std::mutex mu_;
  std::condition_variable waitersChanged_;
  TimePoint steady_{std::chrono::hours(1)};
  Timestamp wall_ = fixedNow();
  std::vector<Duration> sleeps_;
  std::vector<Waiter*> waiters_;  // inside waitUntil and not yet reached by the time
};

}  // namespace ingress::test
