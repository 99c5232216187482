// The restart gate: restarts shared by the changes waiting when they begin, never two at once,
// within the window, and one outcome for every caller a restart served.
#include "site/restart_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "site/web_server.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/recording_host.h"

namespace ingress {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::RecordingHost;
using Calls = std::vector<std::string>;
using std::chrono::milliseconds;

// A site change as the recorder shows it: one file written.
std::function<Status()> writeChange(RecordingHost& host, const std::string& name) {
  // The closure holds its own copy of `name`, because it runs after this function has returned and
  // often on another thread; `host` is held by reference and must outlive it.
  return [&host, name] { return host.rewriteFile("/sites/" + name + ".conf", name, 0640); };
}

// Waits (briefly sleeping) until `gate` holds `n` callers.
void awaitCallers(RestartGate& gate, std::size_t n) {
  while (gate.callers() != n) std::this_thread::sleep_for(1ms);
}

class RestartGateTest : public ::testing::Test {
 protected:
  // Builds a new WebServer for each call, so nothing but the settings and the recorder carries
  // over between restarts.
  Status restart() { return WebServer(cfg_, host_).applyNow(); }
  // A restart that starts, then holds until release() is called.
  Status heldRestart() {
    // Both promises work once: a second set_value or get_future on either throws. A test may
    // therefore hold one restart at most.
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

// A change that fails leaves changeThenRestart before it joins a batch, so its restart function is
// never called and the recorder shows only the first change's write and restart. The caller count
// must drop on that early return too.
TEST_F(RestartGateTest, ALoneChangeRestartsAtOnceAndAFailedChangeRestartsNothing) {
  RestartGate gate("systemctl restart sevlo", {}, host_.clock());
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
  RestartGate gate("systemctl restart sevlo", {}, host_.clock());
  LogCapture capture;
  std::future<Status> first = std::async(std::launch::async, [&] {
    return gate.changeThenRestart(writeChange(host_, "a"), [&] { return heldRestart(); });
  });
  // The first restart must have begun before the others arrive. A change that came earlier could
  // still be applied ahead of that restart and be served by it, and the counts below would differ.
  started_.get_future().wait();
  std::vector<std::future<Status>> later;
  for (const char* name : {"b", "c", "d"}) {
    // `name` is captured by value because the loop moves on while the thread still needs it.
    later.push_back(std::async(std::launch::async, [&, name] {
      return gate.changeThenRestart(writeChange(host_, name), [&] { return restart(); });
    }));
  }
  // Four are the held caller and the three new ones. A caller is counted and draws its ticket
  // under one hold of the gate's mutex, so at this count b, c and d have tickets 1 to 3. Whichever
  // of them leads after release() closes at ticket 4 and waits until all three are applied.
  awaitCallers(gate, 4);
  release();
  EXPECT_TRUE(first.get());
  for (auto& f : later) EXPECT_TRUE(f.get());

  // The three later changes wait for the running restart, then one restart serves them all.
  const Calls calls = host_.calls();
  // Six calls are a's write, its restart, three writes and one shared restart; a restart for each
  // change would give eight.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0], "rewrite /sites/a.conf 0640");
  EXPECT_EQ(calls[1], "run systemctl restart sevlo");
  // The threads may draw their tickets in any order, so only the kind of call is checked here, not
  // which file it wrote.
  for (std::size_t i = 2; i < 5; ++i) EXPECT_TRUE(calls[i].starts_with("rewrite ")) << calls[i];
  EXPECT_EQ(calls[5], "run systemctl restart sevlo");
  // Each restart is logged with the changes it carried (and how long it took: on this clock,
  // no time).
  EXPECT_EQ(capture.entries(),
            (std::vector<std::string>{"systemctl restart sevlo done in 0 s for 1 change\n",
                                      "systemctl restart sevlo done in 0 s for 3 changes\n"}));
}

TEST_F(RestartGateTest, AFailedRestartReachesEveryCallerItServed) {
  RestartGate gate("systemctl restart sevlo", {}, host_.clock());
  std::future<Status> first = std::async(std::launch::async, [&] {
    return gate.changeThenRestart(nullptr, [&] { return heldRestart(); });
  });
  started_.get_future().wait();
  // Both answers are scripted while the first restart is held, before it has run any command. The
  // success goes to that restart and the failure to the one the later callers share.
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
    // Without a change this caller draws no ticket and joins the next batch directly. If it leads,
    // it still waits for b and c: they hold tickets 0 and 1, so it closes at 2 and begins once
    // both are applied.
    return gate.changeThenRestart(nullptr, [&] { return restart(); });
  }));
  awaitCallers(gate, 4);
  release();
  EXPECT_TRUE(first.get());
  // The three get the same error because each returns the outcome stored in their common batch,
  // whoever ran the restart.
  for (auto& f : later) {
    const Status got = f.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "systemctl restart sevlo failed: exit status 1");
  }
  // Two runs in all: the failure is handed out and not tried again, neither by the gate nor by the
  // callers that were waiting.
  EXPECT_EQ(host_.runs(), (Calls{"run systemctl restart sevlo", "run systemctl restart sevlo"}));
}

// The start that counts is begun[size - burst]. With five starts at 0 to 4 s and a burst of 4 that
// is begun[1], so 1 s + 10 s gives 11 s. With starts at 0, 20 and 21 s and a burst of 2 it is
// again begun[1], giving 30 s. The result is never earlier than `now`.
TEST(RestartWindow, TheNextRestartMayBeginOnceTheBurstsOldestLeavesTheWindow) {
  struct Case {
    std::string name;
    std::vector<milliseconds> begun;  // since the clock's start, oldest first
    milliseconds now;
    RestartWindow window;
    milliseconds want;
  };
  const RestartWindow four{.burst = 4, .interval = 10s};
  const Case cases[] = {
      {"none so far", {}, 0ms, four, 0ms},
      {"fewer than the burst", {0s, 1s, 2s}, 3s, four, 3s},
      {"the burst within the interval", {0s, 1s, 2s, 3s}, 4s, four, 10s},
      {"a moment before the oldest leaves", {0s, 1s, 2s, 3s}, 9999ms, four, 10s},
      {"the oldest has just left", {0s, 1s, 2s, 3s}, 10s, four, 10s},
      {"starts older than the interval do not count", {0s, 20s, 21s}, 22s, {2, 10s}, 30s},
      {"more than the burst: the one a burst ago counts", {0s, 1s, 2s, 3s, 4s}, 5s, four, 11s},
      {"a burst of one", {5s}, 6s, {1, 10s}, 15s},
      {"a burst of 0 sets no bound", {0s, 0s, 0s}, 0ms, {0, 10s}, 0ms},
  };
  // An origin other than zero, so a result that mixed up offsets and time points would be an hour
  // off.
  const Clock::TimePoint start{std::chrono::hours(1)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sized beforehand, since transform writes through begin() and does not grow the vector.
    std::vector<Clock::TimePoint> begun(c.begun.size());
    std::ranges::transform(c.begun, begun.begin(), [&](milliseconds t) { return start + t; });
    EXPECT_EQ(nextRestartMayBegin(begun, start + c.now, c.window) - start, c.want);
  }
}

// The clock stands still unless the test advances it, so the first two restarts begin at the same
// instant and fill the burst of 2. The third may begin 300 ms after them.
TEST_F(RestartGateTest, NoMoreThanTheBurstWithinTheInterval) {
  FakeClock& clock = host_.clock();
  RestartGate gate("systemctl restart sevlo", {.burst = 2, .interval = 300ms}, clock);
  LogCapture capture;
  // Written by this thread and then by the third caller's; third.get() orders that last write
  // before the reads below.
  std::vector<Clock::TimePoint> begun;
  auto timedRestart = [&] {
    begun.push_back(clock.steadyNow());
    return restart();
  };
  const Clock::TimePoint first = clock.steadyNow();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(gate.changeThenRestart(nullptr, timedRestart));
  std::future<Status> third =
      std::async(std::launch::async, [&] { return gate.changeThenRestart(nullptr, timedRestart); });
  // The third waits for the first to leave the window, looking for a stop every 250 ms.
  ASSERT_TRUE(clock.awaitWaiters(1));
  // This passes the 250 ms stop check but not the window: the caller wakes, finds 299 < 300 and
  // waits again, now until 300 ms.
  clock.advance(299ms);
  ASSERT_TRUE(clock.awaitWaiters(1));
  EXPECT_EQ(host_.runs().size(), 2u);
  // At exactly 300 ms a start has left the window, as the gate drops starts with t + interval <=
  // now.
  clock.advance(1ms);
  ASSERT_TRUE(third.get());
  ASSERT_EQ(begun.size(), 3u);
  EXPECT_EQ(begun[2] - first, 300ms);
  const std::string done = "systemctl restart sevlo done in 0 s for 1 change\n";
  // The third caller goes through its wait loop more than once but logs the wait once, with the
  // 0.3 s that remained at its first look.
  EXPECT_EQ(capture.entries(),
            (std::vector<std::string>{
                done, done,
                "systemctl restart sevlo waits 0.3 s: 2 restarts began in the last 0.3 s, as many "
                "as SEVLO_RESTART_BURST allows per SEVLO_RESTART_INTERVAL (the service manager's "
                "start limit)\n",
                done}));

  // A burst of 0 sets no bound.
  RestartGate open("systemctl restart sevlo", {.burst = 0, .interval = 300ms}, clock);
  LogCapture quiet;
  // Nothing advances the clock here, so if any bound applied, the loop would hang instead of
  // finishing.
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(open.changeThenRestart(nullptr, [&] { return restart(); }));
  EXPECT_EQ(quiet.text().find(" waits "), std::string::npos) << quiet.text();
}

}  // namespace
}  // namespace ingress
