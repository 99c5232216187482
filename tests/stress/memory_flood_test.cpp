// 1024 connections, each sending a hostile request and never reading the answer: without
// the token, a megabyte-long body behind a header answered before the gate (a redirect, a bad
// escape), a megabyte-long target, a header that never ends, a chunk-size line that never
// ends; with it, a megabyte-long body that never ends. The daemon's resident memory stays
// within what the README states for the cap, and is given back to the system once the flood
// has gone.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stress/stress.h"

namespace ingress::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnections = 1024;
// The README's worst case at the cap, about 260 MiB: well above what these floods take, and
// far below what an unbounded buffer, answer or set of bodies takes (such floods held 5.6 and
// 1.2 GiB).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's allocator keeps freed blocks in quarantine and adds shadow memory.
constexpr long kPeakBoundKiB = 4 * 260 * 1024;
#else
constexpr long kPeakBoundKiB = 260 * 1024;
#endif

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Resets the peak (VmHWM) of `pid` to its resident memory now.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

TEST(MemoryFlood, HostileRequestsAtTheCapStayBoundedAndMemoryIsGivenBack) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 16384);
  setrlimit(RLIMIT_NOFILE, &files);
  ASSERT_GE(files.rlim_cur, 3u * kConnections) << "too few descriptors for the flood";
  DevPanel panel;
  Daemon daemon(panel);
  ASSERT_TRUE(daemon.waitListening()) << daemon.log();
  const pid_t pid = daemon.process().pid();
  const int idle = idleDescriptors(daemon, panel.token());
  const long idleKiB = residentKiB(pid);

  const std::string megabyte(1 << 20, '\xff');
  std::string fields;
  // Just under a megabyte in 99 fields: the most that earlier limits let a connection hold.
  for (int i = 0; i < 99; ++i) fields += "X-Filler: " + std::string(10'000, 'f') + "\r\n";
  // Every connection sends its head, and once all have, its tail: the daemon holds every
  // connection's head at once, then every answer.
  struct Case {
    std::string name;
    std::string head;
    std::string tail;
  };
  const std::string megabyteBody =
      "Content-Length: " + std::to_string(megabyte.size()) + "\r\n\r\n";
  const std::vector<Case> cases{
      // Answers decided before the gate: a guest's body is never read.
      {"redirect with a body of a megabyte",
       "POST // HTTP/1.1\r\nHost: x\r\n" + megabyteBody + megabyte, ""},
      {"bad escape with a body of a megabyte",
       "POST /v1/%zz HTTP/1.1\r\nHost: x\r\n" + megabyteBody + megabyte, ""},
      // Past the gate, bodies take their room from the budget all connections share.
      {"bodies with the token that never end",
       "POST /v1/health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + panel.token() + "\r\n" +
           megabyteBody + megabyte.substr(1),
       ""},
      {"target of a megabyte", "GET //" + megabyte, " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"header without end", "GET /v1/health HTTP/1.1\r\nHost: x\r\n" + fields, ""},
      {"chunk-size line without end",
       "POST /v1/ingress/configure HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           megabyte,
       ""},
  };
  const int connections = scaled(kConnections);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetPeak(pid);
    std::vector<std::unique_ptr<TLSClient>> clients(connections);
    std::atomic<int> connected{0};
    std::atomic<int> sent{0};  // heads and tails the daemon took whole
    // Sixteen senders, each for its share of the connections.
    auto eachClient = [&](const std::function<void(std::unique_ptr<TLSClient>&)>& act) {
      std::vector<std::thread> senders;
      for (int t = 0; t < 16; ++t) {
        senders.emplace_back([&, t] {
          for (int i = t; i < connections; i += 16) act(clients[i]);
        });
      }
      for (auto& t : senders) t.join();
    };
    // What was sent may still wait in socket buffers: the peak is read once it has stopped
    // growing for 3 s.
    auto settledPeak = [pid] {
      long peak = peakMemoryKiB(pid);
      for (auto still = Clock::now(), end = still + 60s;
           Clock::now() - still < 3s && Clock::now() < end;) {
        std::this_thread::sleep_for(250ms);
        const long now = peakMemoryKiB(pid);
        if (now > peak) still = Clock::now();
        peak = now;
      }
      return peak;
    };
    eachClient([&](std::unique_ptr<TLSClient>& client) {
      // A small receive window: what the daemon answers stays with it.
      client = std::make_unique<TLSClient>(daemon.port(),
                                           TLSOptions{.timeout = 20s, .receiveBuffer = 4096});
      if (!client->connected()) return;
      ++connected;
      if (client->send(c.head)) ++sent;
    });
    if (!c.tail.empty()) {
      settledPeak();
      eachClient([&](auto& client) {
        if (client->send(c.tail)) ++sent;
      });
    }
    const long peakKiB = settledPeak();
    std::cout << c.name << ": " << connected << " connections, " << sent
              << " parts taken whole, peak resident memory " << peakKiB / 1024 << " MiB (idle "
              << idleKiB / 1024 << " MiB)\n";
    EXPECT_EQ(connected, connections);
    EXPECT_LT(peakKiB, kPeakBoundKiB);
    clients.clear();
    EXPECT_EQ(settleDescriptors(pid, idle, 60s), idle);

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Given back within 60 s of the flood's end, to within twice the idle figure. (A
    // sanitizer's allocator keeps freed memory in quarantine, out of the daemon's hands: there
    // is nothing to wait for.)
    const auto end = Clock::now();
    long nowKiB = residentKiB(pid);
    while (nowKiB > 2 * idleKiB && Clock::now() - end < 60s) {
      std::this_thread::sleep_for(500ms);
      nowKiB = residentKiB(pid);
    }
    std::cout << c.name << ": resident memory " << nowKiB / 1024 << " MiB "
              << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - end).count()
              << " s after the flood\n";
    EXPECT_LE(nowKiB, 2 * idleKiB) << "memory was not given back";
#endif
  }
  EXPECT_TRUE(healthy(daemon.port(), panel.token()));
}

}  // namespace
}  // namespace ingress::test
