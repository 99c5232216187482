#include "core/fifo_mutex.h"

namespace ingress {

void FifoMutex::lock() {
  MutexLock lock(mu_);
  const std::uint64_t ticket = nextTicket_++;
  while (serving_ != ticket) lock.wait(turnChanged_);
}

void FifoMutex::unlock() {
  {
    MutexLock lock(mu_);
    ++serving_;
  }
  // Every waiter checks whether its ticket is now served; queues here are short.
  turnChanged_.notify_all();
}

std::uint64_t FifoMutex::waiting() {
  MutexLock lock(mu_);
  // Tickets taken but not yet served, less the holder's (when the lock is held).
  const std::uint64_t unserved = nextTicket_ - serving_;
  return unserved == 0 ? 0 : unserved - 1;
}

bool FifoMutex::busy() {
  MutexLock lock(mu_);
  return serving_ != nextTicket_;
}

}  // namespace ingress
