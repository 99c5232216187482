// Threads for work that may block for seconds or minutes (host programs, disk syncs), so
// that it never holds one of the few I/O threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>

#include "core/mutex.h"

namespace ingress {

// An elastic pool: a job starts at once, on an idle thread when there is one, else on a new
// thread. Threads that stay idle for `idleLimit` exit. There is no bound on the number of
// threads: each job may wait on a child process with no time limit.
class BlockingPool {
 public:
  explicit BlockingPool(std::chrono::milliseconds idleLimit = std::chrono::seconds(30));
  // Waits for running jobs and for every thread to exit.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::move_only_function<void()> job);

 private:
  void work() EXCLUDES(mu_);

  Mutex mu_;
  std::condition_variable wake_;
  std::condition_variable exited_;
  std::deque<std::move_only_function<void()>> jobs_ GUARDED_BY(mu_);
  std::size_t idle_ GUARDED_BY(mu_) = 0;
  std::size_t threads_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::chrono::milliseconds idleLimit_;
};

}  // namespace ingress
