// What the fault and load tests share: how many repetitions to run and waiting for the daemon to
// settle back to idle.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "core/config.h"
#include "support/answers.h"
#include "support/e2e.h"

namespace ingress::test {

// `full` scaled by STRESS_SCALE, a percentage (100 when unset), and at least 1. Sanitizer
// runs lower it: the same faults and the same concurrency, fewer repetitions.
inline int scaled(int full) {
  const int percent = std::atoi(ingress::getenv("STRESS_SCALE", "100").c_str());
  return std::max(1, full * std::max(percent, 1) / 100);
}

// Waits until `pid` holds at most `idle` open descriptors, for up to `limit` (connections
// are closed a moment after their last answer); returns the last count.
inline int settleDescriptors(pid_t pid, int idle, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int count = openDescriptors(pid);
  while (count > idle && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    count = openDescriptors(pid);
  }
  return count;
}

// The descriptor count of a daemon that has served a request and holds no connection: the
// count once it has stayed the same for a moment.
inline int idleDescriptors(Daemon& daemon, const std::string& token) {
  (void)request(daemon.port(), "GET", "/v1/health", token);
  int count = openDescriptors(daemon.process().pid());
  for (int same = 0, round = 0; same < 3 && round < 50; ++round) {
    std::this_thread::sleep_for(100ms);
    const int now = openDescriptors(daemon.process().pid());
    same = now == count ? same + 1 : 0;
    count = now;
  }
  return count;
}

// A health request with the token over a new connection answered exactly right.
inline bool healthy(unsigned short port, const std::string& token) {
  auto r = request(port, "GET", "/v1/health", token);
  return r && r->status == 200 && r->body == kHealth;
}

}  // namespace ingress::test
