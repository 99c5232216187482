#include "api/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

namespace ingress {
namespace {

// A job that blocks does not hold back the next one: the pool starts another thread. The
// test cannot end unless the second job runs while the first waits for it.
TEST(BlockingPoolTest, AJobStartsWhileAnEarlierOneIsBlocked) {
  std::latch secondRan(1);
  BlockingPool pool;
  pool.submit([&] { secondRan.wait(); });
  pool.submit([&] { secondRan.count_down(); });
}

// Jobs submitted in waves, with pauses that let some threads reach their idle limit and exit
// while others are woken for the next wave: every job runs once, and the destructor returns
// only after all of them.
TEST(BlockingPoolTest, ConcurrentJobsAllRunWhetherTheirThreadIsNewReusedOrIdledOut) {
  constexpr int kWaves = 20;
  constexpr int kJobsPerWave = 6;
  std::atomic<int> done{0};
  {
    BlockingPool pool(std::chrono::milliseconds(1));
    for (int wave = 0; wave < kWaves; ++wave) {
      for (int i = 0; i < kJobsPerWave; ++i) pool.submit([&] { done.fetch_add(1); });
      std::this_thread::sleep_for(std::chrono::milliseconds(wave % 3));
    }
  }
  EXPECT_EQ(done.load(), kWaves * kJobsPerWave);
}

}  // namespace
}  // namespace ingress
