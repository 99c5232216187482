// Time as the daemon reads it: the calendar time for time stamps, the steady clock that windows,
// waits and durations are measured on, sleeping, and timed waits on a condition variable. The
// features take a Clock (from their Host, or handed in) instead of reading the machine's
// clocks, so tests can drive every wait and window on a clock that moves only when told.
#pragma once

#include <chrono>
#include <condition_variable>

#include "core/mutex.h"
#include "core/timestamp.h"

namespace ingress {

// Implementations are safe to call from many threads at once.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  // The calendar time in UTC (nowUTC).
  virtual Timestamp now() = 0;
  // The steady clock: never goes back, and is what every deadline below is on.
  virtual TimePoint steadyNow() = 0;
  // Returns once `d` has passed on the steady clock (at once when `d` is not positive).
  virtual void sleepFor(Duration d) = 0;
  // Releases `lock` until `cv` is notified (or spuriously woken) or steadyNow() reaches
  // `deadline`, then holds it again; false when the deadline has passed. As MutexLock::wait,
  // it takes no predicate: callers loop on their condition and read the clock again.
  virtual bool waitUntil(std::condition_variable& cv, MutexLock& lock, TimePoint deadline) = 0;
};

// The machine's clocks: nowUTC, std::chrono::steady_clock, std::this_thread::sleep_for and
// std::condition_variable::wait_until.
Clock& systemClock();

}  // namespace ingress
