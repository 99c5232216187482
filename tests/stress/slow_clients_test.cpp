// Clients that send their request header a byte at a time hold no thread and no other
// client up: others are served meanwhile, and the dribblers, guests until a request of theirs
// shows the token, are cut off at the guest's header time limit (10 s from the connection's
// start) without an answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stress/stress.h"

namespace ingress::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDribblers = 200;
constexpr auto kHeaderLimit = 10s;

struct Dribbler {
  Clock::time_point connected;  // taken before connecting, so before the daemon's accept
  std::unique_ptr<TLSClient> client;
  std::optional<Clock::time_point> cutOff;
  std::string received;
};

TEST(SlowClients, ConcurrentDribblersAreCutOffAtTheHeaderLimitWhileOthersAreServed) {
  DevPanel panel;
  Daemon daemon(panel);
  ASSERT_TRUE(daemon.waitListening()) << daemon.log();
  const std::string token = panel.token();
  const int idle = idleDescriptors(daemon, token);

  std::vector<Dribbler> dribblers(kDribblers);
  for (Dribbler& d : dribblers) {
    d.connected = Clock::now();
    d.client = std::make_unique<TLSClient>(daemon.port());
    ASSERT_TRUE(d.client->connected()) << d.client->failure();
  }
  // One byte per dribbler per round, a round every 500 ms: a header line that never ends.
  const std::string header = "GET /v1/health HTTP/1.1\r\nAuthorization: Bearer " + token +
                             "\r\nX-Slow: " + std::string(4096, 'a');
  std::atomic<bool> dribbling{true};
  std::atomic<int> open{kDribblers};
  // Long enough for a limit that is enforced late to show as such.
  const Clock::time_point giveUp = Clock::now() + kHeaderLimit + 60s;
  std::thread dribble([&] {
    for (std::size_t byte = 0; open > 0 && byte < header.size() && Clock::now() < giveUp; ++byte) {
      for (Dribbler& d : dribblers) {
        if (d.cutOff) continue;
        if (d.client->readable(0ms)) {
          d.client->readUntilClosed(&d.received);
          d.cutOff = Clock::now();
          --open;
          continue;
        }
        d.client->send(header.substr(byte, 1));
      }
      std::this_thread::sleep_for(500ms);
    }
    dribbling = false;
  });

  // Others are served meanwhile, on new connections and on a kept one.
  int served = 0;
  auto kept = std::make_unique<TLSClient>(daemon.port());
  while (open == kDribblers && dribbling) {
    EXPECT_TRUE(healthy(daemon.port(), token));
    ASSERT_TRUE(kept->send("GET /v1/health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                           "\r\n\r\n"));
    auto r = kept->receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, kHealth);
    served += 2;
    std::this_thread::sleep_for(1s);
  }
  dribble.join();
  kept.reset();
  EXPECT_GE(served, 10);

  for (const Dribbler& d : dribblers) {
    ASSERT_TRUE(d.cutOff.has_value()) << "a dribbler was never cut off";
    EXPECT_EQ(d.received, "") << "a dribbler got an answer";
    // Not before the limit; the upper bound only catches a limit that is not enforced.
    EXPECT_GE(*d.cutOff - d.connected, kHeaderLimit);
    EXPECT_LT(*d.cutOff - d.connected, kHeaderLimit + 60s);
  }
  EXPECT_EQ(settleDescriptors(daemon.process().pid(), idle), idle);
  EXPECT_TRUE(healthy(daemon.port(), token));
}

}  // namespace
}  // namespace ingress::test
