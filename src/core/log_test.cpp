/*
 * Checks the log through what lands on its descriptor: the time prefix, the closing newline, whole
 * entries under concurrent writers, exit statuses, and the priority marks used under the journal.
 * Plain cases read the log through LogCapture. The journal cases use JournalStream, which points
 * the log at a temporary file and sets JOURNAL_STREAM to match it or not, and the death tests
 * match the child's standard error.
 */
#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/scoped_env.h"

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
  // The second may change during the call, so each one from before to after is accepted: a call
  // spanning 12:00:00 and 12:00:01 may show either.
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
  // A newline is added only when the last character is not one already, so an empty text and a
  // lone newline give the same entry.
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
    // The captured entries come without their time prefix, so the first colon is the one after the
    // thread number.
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
  EXPECT_EXIT(logFatal("bad setting", kExitConfiguration),
              ::testing::ExitedWithCode(kExitConfiguration), " bad setting\n$");
}

// A file standing in for the journal's stream: JOURNAL_STREAM names it (or holds `value`)
// while the log writes to it.
class JournalStream {
 public:
  explicit JournalStream(bool named, const std::string& value = "") {
    std::string path = "/tmp/ingress-journal-XXXXXX";
    // Unlinking the file at once leaves it reachable only through fd_, so its name does not stay
    // in /tmp however the test ends.
    fd_ = ::mkostemp(path.data(), O_CLOEXEC);
    ::unlink(path.c_str());
    struct stat st {};
    ::fstat(fd_, &st);
    // Set before setLogDescriptor, which decides there and then whether the descriptor is the
    // journal's; a later change would go unseen until the next switch.
    env_.set("JOURNAL_STREAM",
             named ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) : value);
    previous_ = setLogDescriptor(fd_);
  }
  ~JournalStream() {
    // The log moves back before fd_ closes, so later entries do not go to a closed descriptor.
    setLogDescriptor(previous_);
    ::close(fd_);
  }
  JournalStream(const JournalStream&) = delete;
  JournalStream& operator=(const JournalStream&) = delete;

  std::string text() const {
    char buf[4096];
    // pread reads from offset 0 without moving the position the log writes at.
    const ssize_t n = ::pread(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  int previous_ = -1;
  test::ScopedEnv env_;
};

TEST(LogTest, UnderTheJournalEveryLineCarriesItsPriority) {
  struct Case {
    std::string text;
    LogPriority priority;
    std::vector<std::string> lines;  // after the mark and, on the first, the time
  };
  const Case cases[] = {
      {"listening", LogPriority::kInfo, {"listening"}},
      {"restart failed", LogPriority::kFailure, {"restart failed"}},
      {"cannot start", LogPriority::kFatal, {"cannot start"}},
      // A child's output: each line is an entry of its own to journald.
      {"first\n  second\n\n", LogPriority::kFailure, {"first", "  second", ""}},
  };
  for (const Case& c : cases) {
    // A fresh file for each case, so text() holds this entry alone.
    JournalStream journal(true);
    logPrint(c.text, c.priority);
    const std::string mark = "<" + std::to_string(static_cast<int>(c.priority)) + ">";
    std::string want;
    // The last case becomes "<4>first", "<4>  second" and "<4>", so even a blank line is marked.
    for (const std::string& line : c.lines) want += mark + line + "\n";
    std::string got = journal.text();
    ASSERT_TRUE(got.starts_with(mark)) << got;
    ASSERT_TRUE(hasLogPrefix(got.substr(mark.size()))) << got;
    // Only the first line has the time, right after its mark; cutting it out leaves "<6>listening"
    // for the first case.
    got.erase(mark.size(), kLogPrefixSize);
    EXPECT_EQ(got, want);
  }
}

TEST(LogTest, ElsewhereEntriesCarryNoMark) {
  // Another stream named, a damaged value, none at all: the entry is as it always was.
  for (const std::string value : {"1:2", "12", "x:y", ""}) {
    JournalStream other(false, value);
    logPrint("restart failed", LogPriority::kFailure);
    const std::string text = other.text();
    ASSERT_TRUE(hasLogPrefix(text)) << value << ": " << text;
    EXPECT_EQ(text.substr(kLogPrefixSize), "restart failed\n");
  }
}

}  // namespace
}  // namespace ingress
