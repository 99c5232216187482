// The restart gate: restarts shared by the changes waiting when they begin, never two at once,
// within the window, and one outcome for every caller a restart served.
#include "site/restart_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "site/web_server.h"
#include "support/log_capture.h"
#include "support/recording_host.h"

namespace ingress {
namespace {

using namespace std::chrono_literals;
using test::RecordingHost;
using Calls = std::vector<std::string>;

// A site change as the recorder shows it: one file written.
std::function<Status()> writeChange(RecordingHost& host, const std::string& name) {
  return [&host, name] { return host.rewriteFile("/sites/" + name + ".conf", name, 0640); };
}

// Waits (briefly sleeping) until `gate` holds `n` callers.
void awaitCallers(RestartGate& gate, std::size_t n) {
  while (gate.callers() != n) std::this_thread::sleep_for(1ms);
}

class RestartGateTest : public ::testing::Test {
 protected:
  Status restart() { return WebServer(cfg_, host_).restartNow(); }
  // A restart that starts, then holds until release() is called.
  Status heldRestart() {
    started_.set_value();
    release_.get_future().wait();
    return restart();
  }
  void release() { release_.set_value(); }

  NodeSettings cfg_;
  RecordingHost host_;
  std::promise<void> started_;
  std::promise<void> release_;
};

TEST_F(RestartGateTest, ALoneChangeRestartsAtOnceAndAFailedChangeRestartsNothing) {
  RestartGate gate("systemctl restart sevlo", {});
  ASSERT_TRUE(gate.changeThenRestart(writeChange(host_, "a"), [&] { return restart(); }));
  const Status refused =
      gate.changeThenRestart([] { return Status(fail("write Sevlo config failed: disk full")); },
                             [&] { return restart(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "write Sevlo config failed: disk full");
  EXPECT_EQ(host_.calls(), (Calls{"rewrite /sites/a.conf 0640", "run systemctl restart sevlo"}));
  EXPECT_EQ(gate.callers(), 0u);
}

TEST_F(RestartGateTest, ChangesWrittenDuringARestartShareTheNextOne) {
  RestartGate gate("systemctl restart sevlo", {});
  LogCapture capture;
  std::future<Status> first = std::async(std::launch::async, [&] {
    return gate.changeThenRestart(writeChange(host_, "a"), [&] { return heldRestart(); });
  });
  started_.get_future().wait();
  std::vector<std::future<Status>> later;
  for (const char* name : {"b", "c", "d"}) {
    later.push_back(std::async(std::launch::async, [&, name] {
      return gate.changeThenRestart(writeChange(host_, name), [&] { return restart(); });
    }));
  }
  awaitCallers(gate, 4);
  release();
  EXPECT_TRUE(first.get());
  for (auto& f : later) EXPECT_TRUE(f.get());

  // The three later changes wait for the running restart, then one restart serves them all.
  const Calls calls = host_.calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0], "rewrite /sites/a.conf 0640");
  EXPECT_EQ(calls[1], "run systemctl restart sevlo");
  for (std::size_t i = 2; i < 5; ++i) EXPECT_TRUE(calls[i].starts_with("rewrite ")) << calls[i];
  EXPECT_EQ(calls[5], "run systemctl restart sevlo");
  // Each restart is logged with the changes it carried.
  const std::vector<std::string> entries = capture.entries();
  ASSERT_EQ(entries.size(), 2u) << capture.text();
  EXPECT_TRUE(std::regex_match(
      entries[0], std::regex(R"(systemctl restart sevlo done in \d+(\.\d+)? s for 1 change\n)")))
      << entries[0];
  EXPECT_TRUE(std::regex_match(
      entries[1], std::regex(R"(systemctl restart sevlo done in \d+(\.\d+)? s for 3 changes\n)")))
      << entries[1];
}

TEST_F(RestartGateTest, AFailedRestartReachesEveryCallerItServed) {
  RestartGate gate("systemctl restart sevlo", {});
  std::future<Status> first = std::async(std::launch::async, [&] {
    return gate.changeThenRestart(nullptr, [&] { return heldRestart(); });
  });
  started_.get_future().wait();
  host_.scriptRun("systemctl", {.exitStatus = 0});
  host_.scriptRun("systemctl", {fail("exit status 1"), "Job failed.\n", 1});
  std::vector<std::future<Status>> later;
  for (const char* name : {"b", "c"}) {
    later.push_back(std::async(std::launch::async, [&, name] {
      return gate.changeThenRestart(writeChange(host_, name), [&] { return restart(); });
    }));
  }
  // A certificate route's restart: no change of its own.
  later.push_back(std::async(std::launch::async, [&] {
    return gate.changeThenRestart(nullptr, [&] { return restart(); });
  }));
  awaitCallers(gate, 4);
  release();
  EXPECT_TRUE(first.get());
  for (auto& f : later) {
    const Status got = f.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "systemctl restart sevlo failed: exit status 1");
  }
  EXPECT_EQ(host_.runs(), (Calls{"run systemctl restart sevlo", "run systemctl restart sevlo"}));
}

TEST_F(RestartGateTest, NoMoreThanTheBurstWithinTheInterval) {
  RestartGate gate("systemctl restart sevlo", {.burst = 2, .interval = 300ms});
  LogCapture capture;
  std::vector<std::chrono::steady_clock::time_point> begun;
  auto timedRestart = [&] {
    begun.push_back(std::chrono::steady_clock::now());
    return restart();
  };
  // Read before the first restart begins (the gate's own reading of its start comes later).
  const auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(gate.changeThenRestart(nullptr, timedRestart));
  ASSERT_EQ(begun.size(), 3u);
  // The third waited for the first to leave the window; the machine can only make it later.
  EXPECT_GE(begun[2] - first, 300ms);
  // One entry for the wait, beside the restarts' own.
  std::vector<std::string> entries = capture.entries();
  std::erase_if(entries, [](const std::string& e) { return e.find(" done in ") != e.npos; });
  ASSERT_EQ(entries.size(), 1u) << capture.text();
  EXPECT_TRUE(std::regex_match(
      entries[0], std::regex(R"(systemctl restart sevlo waits 0(\.\d+)? s: 2 restarts began in )"
                             R"(the last 0\.3 s, as many as SEVLO_RESTART_BURST allows per )"
                             R"(SEVLO_RESTART_INTERVAL \(the service manager's start limit\)\n)")))
      << entries[0];

  // A burst of 0 sets no bound.
  RestartGate open("systemctl restart sevlo", {.burst = 0, .interval = 300ms});
  LogCapture quiet;
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(open.changeThenRestart(nullptr, [&] { return restart(); }));
  EXPECT_EQ(quiet.text().find(" waits "), std::string::npos) << quiet.text();
}

}  // namespace
}  // namespace ingress
