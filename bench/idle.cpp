/*
 * Measures how the resident memory of a set of processes grows as connections are opened and kept.
 * holdIdleConnections raises its own descriptor limit, lets the servers settle for a second and
 * takes a first reading. holdUntil then extends one list of clients in two stages, with a reading
 * after each. The clients live in that list until the function returns, so the second stage adds
 * to the connections of the first.
 */
#include "idle.h"

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "bench_client.h"

namespace ingress::bench {

namespace {

// VmRSS of one process, in KiB.
Result<long> residentKib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      if (status >> kib) return kib;
      break;
    }
    // Drops the rest of the line, so that the next word read is again a key.
    status.ignore(1 << 12, '\n');
  }
  return fail("no VmRSS for process " + std::to_string(pid));
}

// One unreadable process fails the whole sum, since a partial total would pass for a smaller
// footprint.
Result<long> residentKib(const std::vector<int>& pids) {
  long sum = 0;
  for (int pid : pids) {
    auto kib = residentKib(pid);
    if (!kib) return fail(kib.error().message());
    sum += *kib;
  }
  return sum;
}

// Room for `count` client descriptors beside the usual few.
void raiseDescriptorLimit(int count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // For 1000 connections this asks for 1064. A hard limit of 512 caps the request at 512, because
  // the soft limit cannot exceed it.
  const rlim_t want = static_cast<rlim_t>(count) + 64;
  if (limit.rlim_cur >= want) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > want ? want : limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

Result<IdleMemory> holdIdleConnections(unsigned short port, const std::string& token, int count,
                                       const std::vector<int>& pids) {
  using namespace std::chrono_literals;
  raiseDescriptorLimit(count);
  IdleMemory m;
  std::this_thread::sleep_for(1s);
  auto before = residentKib(pids);
  if (!before) return fail(before.error().message());
  m.beforeKib = *before;

  std::vector<std::unique_ptr<BenchClient>> held;
  held.reserve(static_cast<std::size_t>(count));
  // Opens connections until `n` are held, then reads the resident sets once the servers have
  // finished what follows an answer (timers, collection).
  auto holdUntil = [&](int n) -> Result<long> {
    // The target is a total, not an increment: with a count of 101 the first call opens 50
    // connections and the second 51 more.
    while (static_cast<int>(held.size()) < n) {
      auto client = BenchClient::connect(port);
      if (!client) return fail(client.error().message());
      auto answer = (*client)->exchange("GET", "/v1/health", token);
      if (!answer) return fail(answer.error().message());
      if (answer->status != 200) return fail("health answered " + std::to_string(answer->status));
      held.push_back(std::move(*client));
    }
    std::this_thread::sleep_for(2s);
    return residentKib(pids);
  };
  auto half = holdUntil(count / 2);
  if (!half) return fail(half.error().message());
  m.halfKib = *half;
  auto after = holdUntil(count);
  if (!after) return fail(after.error().message());
  m.afterKib = *after;
  m.held = count;
  return m;
}

}  // namespace ingress::bench
