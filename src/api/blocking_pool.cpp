/*
 * Jobs pass through one queue to detached threads; mu_ guards the queue and the counts, and the
 * destructor waits for threads_ to reach zero because no thread can be joined.
 */
#include "api/blocking_pool.h"

#include <thread>

namespace ingress {

BlockingPool::BlockingPool(std::chrono::milliseconds idleLimit) : idleLimit_(idleLimit) {}

BlockingPool::~BlockingPool() {
  MutexLock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  while (threads_ != 0) lock.wait(exited_);
}

void BlockingPool::submit(std::move_only_function<void()> job) {
  MutexLock lock(mu_);
  jobs_.push_back(std::move(job));
  // A woken thread stays counted in idle_ until it holds the lock again, so the queue length is
  // compared: with one idle thread, a second quick job sees 2 > 1 and gets a new thread.
  if (jobs_.size() <= idle_) {
    wake_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { work(); }).detach();
}

void BlockingPool::work() {
  MutexLock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      const auto deadline = std::chrono::steady_clock::now() + idleLimit_;
      while (jobs_.empty() && !stopping_) {
        if (!lock.waitUntil(wake_, deadline)) break;
      }
      --idle_;
      if (jobs_.empty() && !stopping_) break;  // idle for idleLimit_: the thread exits
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    // Destroys what the job captured before the lock is retaken.
    job = nullptr;
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) exited_.notify_all();
}

}  // namespace ingress
