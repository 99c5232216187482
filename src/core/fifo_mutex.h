// A mutex that hands its lock over in arrival order.
#pragma once

#include <condition_variable>
#include <cstdint>

#include "core/mutex.h"

namespace ingress {

// lock() blocks until every caller that called lock() earlier has called unlock(): first come,
// first served, where std::mutex lets a late caller overtake ones that have waited long.
// Waiters sleep on a condition variable. Meets BasicLockable (std::lock_guard works).
class FifoMutex {
 public:
  void lock() EXCLUDES(mu_);
  void unlock() EXCLUDES(mu_);
  // Callers blocked in lock() at this moment.
  std::uint64_t waiting() EXCLUDES(mu_);
  // True while a caller holds the lock or waits for it.
  bool busy() EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::condition_variable turnChanged_;
  std::uint64_t nextTicket_ GUARDED_BY(mu_) = 0;
  std::uint64_t serving_ GUARDED_BY(mu_) = 0;
};

}  // namespace ingress
