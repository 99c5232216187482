#include "support/fake_clock.h"

#include <algorithm>

namespace ingress::test {
namespace {

using namespace std::chrono_literals;

// A waiter returns after this long at most (a spurious wake-up): a notification sent just before
// it began to wait, or reported as a time-out, costs no more.
constexpr auto kRecheck = 10ms;
constexpr auto kWaitersBound = 60s;

Timestamp plus(Timestamp t, Clock::Duration d) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() + t.nanos;
  t.seconds += nanos / 1'000'000'000;
  t.nanos = static_cast<std::int32_t>(nanos % 1'000'000'000);
  if (t.nanos < 0) {
    t.nanos += 1'000'000'000;
    t.seconds -= 1;
  }
  return t;
}

}  // namespace

Timestamp FakeClock::fixedNow() { return parseRFC3339("2027-03-01T10:00:00Z").value(); }

Timestamp FakeClock::now() {
  std::lock_guard lock(mu_);
  return wall_;
}

Clock::TimePoint FakeClock::steadyNow() {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::sleepFor(Duration d) {
  std::lock_guard lock(mu_);
  sleeps_.push_back(d);
  if (d > Duration::zero()) advanceLocked(d);
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  advanceLocked(d);
}

void FakeClock::advanceLocked(Duration d) {
  steady_ += d;
  wall_ = plus(wall_, d);
  std::erase_if(waiters_, [this](Waiter* w) {
    if (w->deadline > steady_) return false;
    w->cv->notify_all();
    return true;
  });
}

void FakeClock::setNow(const Timestamp& t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

std::vector<Clock::Duration> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

bool FakeClock::waitUntil(std::condition_variable& cv, MutexLock& lock, TimePoint deadline) {
  Waiter self{&cv, deadline};
  {
    std::lock_guard guard(mu_);
    if (steady_ >= deadline) return false;
    waiters_.push_back(&self);
  }
  waitersChanged_.notify_all();
  // A notification that comes as this real-time wait ends is reported as its time-out, so no
  // end of it can be told from a notification: each is taken as a wake-up (the caller loops on
  // its condition, as for any spurious wake-up), and none is lost.
  (void)lock.waitUntil(cv, std::chrono::steady_clock::now() + kRecheck);
  std::lock_guard guard(mu_);
  std::erase(waiters_, &self);
  return steady_ < deadline;
}

bool FakeClock::awaitWaiters(std::size_t n) {
  std::unique_lock lock(mu_);
  return waitersChanged_.wait_for(lock, kWaitersBound, [&] { return waiters_.size() >= n; });
}

}  // namespace ingress::test
