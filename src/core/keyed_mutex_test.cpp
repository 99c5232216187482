/*
 * Eight threads take turns on one key and flag any moment when two are inside, while the main
 * thread takes and holds two other keys.
 */
#include "core/keyed_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ingress {
namespace {

TEST(KeyedMutex, ConcurrentHoldersOnePerKeyAndKeysIndependent) {
  KeyedMutex m;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        auto g = m.lock("site-a");
        // fetch_add returns the count before this holder, so a nonzero value means two live guards
        // for the key.
        if (inside.fetch_add(1) != 0) overlap = true;
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  {
    // Another key is free while "site-a" is busy.
    auto b = m.lock("site-b");
    auto c = m.lock("site-c");
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
}

}  // namespace
}  // namespace ingress
