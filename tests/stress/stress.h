// What the fault and load tests share: how many repetitions to run, the daemon's answers,
// and waiting for the daemon to settle back to idle.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "core/config.h"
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

inline std::string succeeded(const std::string& message) {
  return R"({"data":null,"error":null,"message":")" + message +
         R"(","status":"success","task_id":""})" + "\n";
}

// `message` as it stands inside a JSON string.
inline std::string failedWithMessage(const std::string& message) {
  return R"({"data":null,"error":{"message":")" + message + R"("},"message":")" + message +
         R"(","status":"failed","task_id":""})" + "\n";
}

inline const std::string kHealth =
    "{\"data\":{\"daemon_version\":\"0.3.11\",\"message\":\"ingress active API reachable\","
    "\"node_id\":\"" + std::string(kTestNodeID) + "\",\"node_type\":\"ingress\"},\"error\":null,"
    "\"message\":\"ingress node healthy\",\"status\":\"success\",\"task_id\":\"\"}\n";
inline const std::string kUnauthorized =
    "{\"data\":null,\"error\":{\"code\":\"unauthorized\"},\"message\":\"unauthorized\","
    "\"status\":\"failed\",\"task_id\":\"\"}\n";
inline const std::string kNotFound =
    "{\"data\":null,\"error\":{\"code\":\"not_found\"},\"message\":\"not found\","
    "\"status\":\"failed\",\"task_id\":\"\"}\n";
inline const std::string kTaskNotFound =
    "{\"data\":null,\"error\":{\"code\":\"not_found\"},\"message\":\"task not found\","
    "\"status\":\"failed\",\"task_id\":\"\"}\n";
inline const std::string kAcknowledged = succeeded("task acknowledged");
inline const std::string kConfigured = succeeded("Sevlo reverse proxy configured");
inline const std::string kCleanupAccepted = succeeded("cleanup accepted");

// A health request with the token over a new connection answered exactly right.
inline bool healthy(unsigned short port, const std::string& token) {
  auto r = request(port, "GET", "/v1/health", token);
  return r && r->status == 200 && r->body == kHealth;
}

}  // namespace ingress::test
