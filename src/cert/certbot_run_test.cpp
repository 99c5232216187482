#include "cert/certbot_run.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace ingress {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::pathExists;
using test::readText;
using test::ScopedEnv;
using test::TempDir;
using test::writeText;

constexpr std::string_view kLockLine = "Another instance of Certbot is already running.";
// What certbot prints when it refuses to run, as the log shows it: lines after the first
// indented.
constexpr std::string_view kRefusedEntry =
    "Saving debug log to /var/log/letsencrypt/letsencrypt.log\n"
    "  Another instance of Certbot is already running.\n";

// A certbot stand-in: refuses as many runs as $DIR/refusals says with certbot's lock message,
// then prints $DIR/output and exits with $DIR/exit (0 without it). Each run adds a line to
// $DIR/runs; a run that finds another one inside leaves $DIR/overlap.
constexpr std::string_view kStandIn = R"sh(#!/bin/sh
dir=$CERTBOT_TEST_DIR
echo run >>"$dir/runs"
mkdir "$dir/inside" 2>/dev/null || echo overlap >>"$dir/overlap"
n=$(cat "$dir/refusals" 2>/dev/null || echo 0)
if [ "$n" -gt 0 ]; then
  echo $((n - 1)) >"$dir/refusals"
  echo "Saving debug log to /var/log/letsencrypt/letsencrypt.log"
  echo "Another instance of Certbot is already running." >&2
  rmdir "$dir/inside"
  exit 1
fi
[ -f "$dir/output" ] && cat "$dir/output"
[ -f "$dir/sleep" ] && sleep "$(cat "$dir/sleep")"
rmdir "$dir/inside"
exit "$(cat "$dir/exit" 2>/dev/null || echo 0)"
)sh";

class RunCertbotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeText(tmp_ / "bin/certbot", kStandIn, 0755);
    env_.set("CERTBOT_TEST_DIR", tmp_.path());
    env_.set("PATH", tmp_ / "bin" + ":" + std::string(::getenv("PATH")));
  }
  int runs() const {
    const std::string text = readText(tmp_ / "runs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  // The real runner: refusals are told apart by what certbot printed on its error output. Its
  // pauses pass on a clock that moves only when slept on.
  test::FakeClock clock_;
  RealHost host_{clock_};
  TempDir tmp_;
  ScopedEnv env_;
};

TEST_F(RunCertbotTest, WaitsOutTheLockWithGrowingPausesWithinTheBound) {
  struct Case {
    std::string name;
    int refusals;
    std::string output;  // printed by the run after the refusals
    int exit;
    CertbotLockWait wait;
    std::string want;  // the outcome's message, "" for success
    int runs;
    std::vector<std::string> waits;    // the log's wait entries
    std::vector<milliseconds> pauses;  // the sleeps between runs
  };
  const CertbotLockWait quick{.total = 1s, .firstPause = 10ms, .longestPause = 15ms};
  const Case cases[] = {
      {"free lock", 0, "", 0, quick, "", 1, {}},
      {"freed after two pauses",
       2,
       "",
       0,
       quick,
       "",
       3,
       {"in 0.01 s (waited 0 s of at most 1 s)", "in 0.015 s (waited 0.01 s of at most 1 s)"},
       {10ms, 15ms}},
      {"never freed: the last pause is cut to the bound",
       99,
       "",
       0,
       {.total = 25ms, .firstPause = 10ms, .longestPause = 60s},
       "another certbot instance held its lock through 0.025 s of waiting: exit status 1",
       3,
       {"in 0.01 s (waited 0 s of at most 0.025 s)",
        "in 0.015 s (waited 0.01 s of at most 0.025 s)"},
       {10ms, 15ms}},
      {"no waiting allowed",
       99,
       "",
       0,
       {.total = 0ms},
       "another certbot instance held its lock through 0 s of waiting: exit status 1",
       1,
       {}},
      {"another failure with status 1", 0, "Challenge failed\n", 1, quick, "exit status 1", 1, {}},
      {"the lock line with another status",
       0,
       std::string(kLockLine) + "\n",
       2,
       quick,
       "exit status 2",
       1,
       {}},
      {"the words inside another line",
       0,
       "note: " + std::string(kLockLine) + "\n",
       1,
       quick,
       "exit status 1",
       1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(tmp_ / "runs");
    writeText(tmp_ / "refusals", std::to_string(c.refusals));
    writeText(tmp_ / "output", c.output);
    writeText(tmp_ / "exit", std::to_string(c.exit));
    LogCapture capture;
    const std::size_t slept = clock_.sleeps().size();
    const Status s = runCertbot(host_, {"certonly"}, c.wait);
    EXPECT_EQ(s ? "" : s.error().message(), c.want);
    if (!s && c.refusals > 0) {
      ASSERT_NE(s.error().cause(), nullptr);
      EXPECT_EQ(s.error().cause()->message(), "exit status 1");
    }
    EXPECT_EQ(runs(), c.runs);
    std::vector<std::string> waits;
    for (const std::string& e : capture.entries()) {
      const std::string prefix = "certbot: another certbot instance holds its lock; trying again ";
      // Without the prefix and the newline.
      if (e.starts_with(prefix)) {
        waits.push_back(e.substr(prefix.size(), e.size() - prefix.size() - 1));
      }
    }
    EXPECT_EQ(waits, c.waits);
    const std::vector<Clock::Duration> sleeps = clock_.sleeps();
    EXPECT_EQ(std::vector<Clock::Duration>(sleeps.begin() + static_cast<std::ptrdiff_t>(slept),
                                           sleeps.end()),
              std::vector<Clock::Duration>(c.pauses.begin(), c.pauses.end()));
    // certbot's output is logged for every run, refused ones included.
    EXPECT_EQ(std::ranges::count(capture.entries(), kRefusedEntry), std::min(c.refusals, c.runs));
  }
}

TEST_F(RunCertbotTest, ConcurrentCallsRunOneAtATime) {
  writeText(tmp_ / "sleep", "0.05");
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this] { EXPECT_TRUE(runCertbot(host_, {"certonly"}, {})); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs(), 4);
  EXPECT_FALSE(pathExists(tmp_ / "overlap"));
}

// Busy while one of the daemon's runs is under way, and while another process holds certbot's
// lock: taken by certbot's own locking code, asked about without taking it.
TEST_F(RunCertbotTest, BusyWhileARunIsUnderWayOrCertbotHoldsItsLock) {
  const std::string lockFile = tmp_ / "config/.certbot.lock";
  const std::string_view locks[] = {lockFile};
  EXPECT_FALSE(certbotBusy(host_, locks));

  writeText(tmp_ / "sleep", "0.3");
  std::thread run([this] { EXPECT_TRUE(runCertbot(host_, {"renew"}, {})); });
  for (int i = 0; i < 2000 && !pathExists(tmp_ / "inside"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(certbotBusy(host_, locks));
  run.join();
  EXPECT_FALSE(certbotBusy(host_, locks));

  std::filesystem::create_directories(tmp_ / "config");
  test::ChildProcess holder({"/usr/bin/python3", "-c",
                             "import os, sys, time\n"
                             "from certbot._internal import lock\n"
                             "held = lock.lock_dir(sys.argv[1])\n"
                             "open(sys.argv[2], 'w').close()\n"
                             "while not os.path.exists(sys.argv[3]): time.sleep(0.01)\n"
                             "held.release()\n",
                             tmp_ / "config", tmp_ / "held", tmp_ / "release"},
                            test::currentEnv(), tmp_ / "holder.out", tmp_ / "holder.err");
  for (int i = 0; i < 2000 && !pathExists(tmp_ / "held"); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(pathExists(tmp_ / "held")) << readText(tmp_ / "holder.err");
  EXPECT_TRUE(certbotBusy(host_, locks));
  EXPECT_TRUE(certbotBusy(host_, locks));  // asking took nothing
  writeText(tmp_ / "release", "");
  EXPECT_EQ(holder.waitExit(10s), 0) << readText(tmp_ / "holder.err");
  EXPECT_FALSE(certbotBusy(host_, locks));
  // certbot removes its lock file as it releases it; asking never makes one.
  EXPECT_FALSE(pathExists(lockFile));
}

}  // namespace
}  // namespace ingress
