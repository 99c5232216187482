#include "core/fifo_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace ingress {
namespace {

// Waiters that queue up one after another while the lock is held get it in that order, one
// at a time; it is busy from the first lock to the last unlock.
TEST(FifoMutexTest, HandsTheLockOverInArrivalOrderOneAtATime) {
  constexpr int kWaiters = 8;
  FifoMutex mu;
  std::mutex orderMu;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  EXPECT_FALSE(mu.busy());
  mu.lock();
  EXPECT_TRUE(mu.busy());
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      std::lock_guard hold(mu);
      if (++inside != 1) overlapped = true;
      {
        std::lock_guard lock(orderMu);
        order.push_back(i);
      }
      std::this_thread::yield();
      --inside;
    });
    // The next waiter starts only once this one is blocked in lock().
    while (mu.waiting() != static_cast<std::uint64_t>(i) + 1) std::this_thread::yield();
  }
  mu.unlock();
  for (auto& t : threads) t.join();
  EXPECT_FALSE(mu.busy());

  std::vector<int> want(kWaiters);
  for (int i = 0; i < kWaiters; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace ingress
