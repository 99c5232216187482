/*
 * Forwards the Clock interface to the machine's real clocks. The class keeps no state, so callers
 * share one static instance, which C++ constructs once even when threads race.
 */
#include "core/clock.h"

#include <thread>

namespace ingress {
namespace {

class SystemClock final : public Clock {
 public:
  Timestamp now() override { return nowUTC(); }
  TimePoint steadyNow() override { return std::chrono::steady_clock::now(); }
  void sleepFor(Duration d) override { std::this_thread::sleep_for(d); }
  bool waitUntil(std::condition_variable& cv, MutexLock& lock, TimePoint deadline) override {
    return lock.waitUntil(cv, deadline);
  }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace ingress
