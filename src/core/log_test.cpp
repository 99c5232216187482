#include "core/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace ingress {
namespace {

TEST(LogTest, PrefixIsLocalTimeOfTheEntry) {
  LogCapture capture;
  std::time_t before = std::time(nullptr);
  logPrint("hello");
  std::time_t after = std::time(nullptr);

  const std::string text = capture.text();
  ASSERT_TRUE(hasLogPrefix(text)) << text;
  EXPECT_EQ(text.substr(kLogPrefixSize), "hello\n");
  // The prefix names one of the seconds during which the call ran.
  bool matched = false;
  for (std::time_t t = before; t <= after; ++t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    char want[32];
    std::strftime(want, sizeof want, "%Y/%m/%d %H:%M:%S ", &local);
    matched = matched || text.compare(0, kLogPrefixSize, want) == 0;
  }
  EXPECT_TRUE(matched) << text;
}

TEST(LogTest, OneEntryPerCallWithNewlineAddedWhenMissing) {
  struct Case {
    std::string text;
    std::string want;  // after the prefix
  };
  const Case cases[] = {
      {"plain", "plain\n"},
      {"ends with newline\n", "ends with newline\n"},
      {"", "\n"},
      {"\n", "\n"},
      {"two\nlines", "two\nlines\n"},
      {"kept blank line\n\n", "kept blank line\n\n"},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    logPrint(c.text);
    const std::string text = capture.text();
    ASSERT_TRUE(hasLogPrefix(text)) << text;
    EXPECT_EQ(text.substr(kLogPrefixSize), c.want);
  }
}

TEST(LogTest, ConcurrentEntriesDoNotInterleave) {
  LogCapture capture;
  constexpr int kThreads = 8;
  constexpr int kEntries = 200;
  // Long multi-line entries make any split write visible.
  const std::string body = std::string(3000, 'x') + "\n" + std::string(3000, 'y');
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEntries; ++i) logPrint(std::to_string(t) + ":" + body);
    });
  }
  for (auto& th : threads) th.join();

  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kEntries));
  for (const std::string& e : entries) {
    std::size_t colon = e.find(':');
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(e.substr(colon + 1), body + "\n");
  }
}

TEST(LogDeathTest, FatalLogsAndExitsWithStatusOne) {
  // Other tests leave threads behind; re-running the binary keeps the child clean.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(logFatal("fatal start-up failure"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} fatal start-up failure\n$");
}

}  // namespace
}  // namespace ingress
