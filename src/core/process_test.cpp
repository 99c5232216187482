/*
 * Runs real programs through runHostCommand and its capturing form, and checks three results: the
 * Status text, the log entries a LogCapture collects, and what the child saw of its surroundings.
 * Tests where the way of starting a child could matter loop over kLifetimes and expect the same
 * from both, except the one that kills the daemon. Some tests change state of the whole process
 * (environment, signal mask, descriptors) and put it back before they end. The two that need a
 * daemon to die or to refuse children run that part in a separate process.
 */
#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"
#include "support/log_capture.h"

namespace ingress {
namespace {

using test::pathExists;
using test::readText;
using test::TempDir;

// Folds success into the text "<ok>", so that one string comparison covers both outcomes and a
// failed check prints the real message.
std::string errorText(const Status& s) { return s ? "<ok>" : s.error().message(); }

// A child ending with the daemon is started another way (core/tied_child); from the outside
// both must look the same.
constexpr ChildLifetime kLifetimes[] = {ChildLifetime::kMayOutlive, ChildLifetime::kEndsWithDaemon};
std::string lifetimeName(ChildLifetime lifetime) {
  return lifetime == ChildLifetime::kMayOutlive ? "may outlive" : "ends with the daemon";
}

TEST(RunHostCommandTest, OutcomeTexts) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string want;
  };
  // The shell kills itself through $$, so the signal ends the direct child and is not turned into
  // an exit status by a shell above it. The strings with a NUL byte are built with an explicit
  // length (4 and 9), since a plain literal would stop at the NUL. In the raw strings the NUL of
  // the name is expected as the two characters \0.
  const Case cases[] = {
      {"sh", {"-c", "exit 0"}, "<ok>"},
      {"true", {}, "<ok>"},
      {"sh", {"-c", "exit 3"}, "exit status 3"},
      {"sh", {"-c", "exit 255"}, "exit status 255"},
      {"sh", {"-c", "kill -9 $$"}, "signal: killed"},
      {"sh", {"-c", "kill -TERM $$"}, "signal: terminated"},
      {"sh", {"-c", "kill -SEGV $$"}, "signal: segmentation fault"},
      {"ingress-no-such-program",
       {},
       R"(exec "ingress-no-such-program": executable file not found in PATH)"},
      {"/nonexistent/prog", {}, R"(exec "/nonexistent/prog": No such file or directory)"},
      {"/", {}, R"(exec "/": Permission denied)"},
      {std::string("sh\0x", 4), {}, R"(exec "sh\0x": Invalid argument)"},
      {"sh", {std::string("-c\0exit 3", 9)}, R"(exec "sh": Invalid argument)"},
  };
  for (const ChildLifetime lifetime : kLifetimes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(lifetimeName(lifetime));
      // A fresh capture for each case, so that an unexpected entry is blamed on the program that
      // caused it.
      LogCapture capture;
      EXPECT_EQ(errorText(runHostCommand(c.program, c.args, lifetime)), c.want) << c.program;
      // None of these programs prints anything, so no entry may appear: a failure is handed back
      // to the caller and is not logged by the run itself.
      EXPECT_EQ(capture.text(), "") << c.program;
    }
  }
}

TEST(RunHostCommandTest, CombinedOutputIsLoggedAsOneEntryEvenOnFailure) {
  for (const ChildLifetime lifetime : kLifetimes) {
    SCOPED_TRACE(lifetimeName(lifetime));
    LogCapture capture;
    Status s =
        runHostCommand("sh", {"-c", "echo out1; echo err1 >&2; printf out2; exit 4"}, lifetime);
    EXPECT_EQ(errorText(s), "exit status 4");
    // Lines after the first are indented by two spaces, which keeps them part of one entry. The
    // output ends in "out2" without a newline, and the entry gets one.
    EXPECT_EQ(capture.entries(), std::vector<std::string>{"out1\n  err1\n  out2\n"});
  }
}

TEST(RunHostCommandTest, ProgressLinesAreNotLogged) {
  LogCapture capture;
  // The text goes in as an argument to "%s", so printf writes it byte for byte and does not read
  // it as a format.
  const HostCommandRun drawn = runHostCommandCapturing("printf", {"%s", "....++++*\n..+\n-----\n"});
  ASSERT_TRUE(drawn.status);
  // The caller still gets the output as written; the log gets nothing of it.
  EXPECT_EQ(drawn.output, "....++++*\n..+\n-----\n");
  EXPECT_EQ(capture.text(), "");
  // Progress lines stand before and after the real message, on the other stream too. Only the
  // message may remain, and the failing exit must not bring the dropped lines back.
  ASSERT_FALSE(runHostCommand("sh", {"-c", "echo ...++*; echo 'bad key' >&2; echo -----; exit 1"}));
  EXPECT_EQ(capture.entries(), std::vector<std::string>{"bad key\n"});
}

// A line break followed by something shaped like a time stamp would look like a new entry if it
// began at the start of a line. The expected entry therefore has it indented by two spaces, with
// escape, carriage return and bell written out as visible text, while the tab stays as it is.
TEST(RunHostCommandTest, OutputIsEscapedAndCannotForgeAnEntry) {
  LogCapture capture;
  const HostCommandRun run = runHostCommandCapturing(
      "printf", {"%s", "\x1b[31mred\x1b[0m\r\n2026/01/02 03:04:05 forged entry\n\tkept\x07\n"});
  ASSERT_TRUE(run.status);
  // The caller still gets the output as written.
  EXPECT_EQ(run.output, "\x1b[31mred\x1b[0m\r\n2026/01/02 03:04:05 forged entry\n\tkept\x07\n");
  EXPECT_EQ(capture.entries(),
            std::vector<std::string>{
                "\\x1b[31mred\\x1b[0m\\r\n  2026/01/02 03:04:05 forged entry\n  \tkept\\x07\n"});
}

// A shell would split "a b", expand $HOME and strip the quotes. printf repeats its format for each
// argument, so the brackets show where every argument began and ended, the empty one included.
TEST(RunHostCommandTest, ArgumentsArePassedWithoutShell) {
  LogCapture capture;
  ASSERT_TRUE(runHostCommand("printf", {"[%s]", "a b", "$HOME", "'q'", ""}));
  EXPECT_EQ(capture.entries(), std::vector<std::string>{"[a b][$HOME]['q'][]\n"});
}

TEST(RunHostCommandTest, StandardInputIsDevNull) {
  for (const ChildLifetime lifetime : kLifetimes) {
    SCOPED_TRACE(lifetimeName(lifetime));
    LogCapture capture;
    // readlink names the file behind descriptor 0. wc then reads it to the end, which shows that a
    // program waiting for input gets end of file at once.
    ASSERT_TRUE(runHostCommand("sh", {"-c", "readlink /proc/self/fd/0; wc -c"}, lifetime));
    EXPECT_EQ(capture.entries(), std::vector<std::string>{"/dev/null\n  0\n"});
  }
}

TEST(RunHostCommandTest, OutputBeyondOneMebibyteIsDrainedAndMarkedAsCut) {
  // The mark comes from the constant, but the cases spell the cap out as 1 << 20, so changing
  // kMaxLoggedOutput alone makes this test fail.
  const std::string mark = std::string(kOutputTruncatedMark) + "\n";
  struct Case {
    std::string name;
    std::string script;
    std::string want;
  };
  // The cap is 1048576 bytes. 1048575 letters and a newline fill it exactly: alone they are logged
  // whole without a mark, while with "more" after them the mark follows directly, as the line is
  // already closed. The 3000000 letters are cut in the middle of a line, so a newline is put in
  // before the mark.
  const Case cases[] = {
      // A child that could not write all of its output would never end.
      {"cut inside a line", "head -c 3000000 /dev/zero | tr '\\0' a",
       std::string(1 << 20, 'a') + "\n  " + mark},
      {"cut right after a line", "head -c 1048575 /dev/zero | tr '\\0' a; echo; echo more",
       std::string((1 << 20) - 1, 'a') + "\n  " + mark},
      {"exactly the cap is whole", "head -c 1048575 /dev/zero | tr '\\0' a; echo",
       std::string((1 << 20) - 1, 'a') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    ASSERT_TRUE(runHostCommand("sh", {"-c", c.script}));
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].size(), c.want.size());
    // Compared inside EXPECT_TRUE so that a mismatch prints the last 40 bytes, where the mark
    // belongs, and not two strings of a megabyte each.
    EXPECT_TRUE(entries[0] == c.want) << entries[0].substr(entries[0].size() - 40);
  }
}

TEST(RunHostCommandTest, EnvironmentWithoutDaemonKey) {
  struct Var {
    const char* name;
    const char* value;
  };
  // DAEMON_KEY_HINT begins with the name that is removed: it must survive, so the match has to be
  // on the whole name and not on a prefix.
  const Var vars[] = {
      {"DAEMON_KEY", "secret-key"}, {"DAEMON_KEY_HINT", "kept1"}, {"INGRESS_TEST_VAR", "kept2"}};
  // Holds copies, because the setenv that follows may invalidate the pointer getenv returned.
  std::vector<std::pair<std::string, std::string>> saved;
  for (const Var& v : vars) {
    if (const char* old = ::getenv(v.name)) saved.emplace_back(v.name, old);
    ::setenv(v.name, v.value, 1);
  }

  LogCapture capture;
  Status s = runHostCommand("env", {});

  // All are unset first and only those that had a value are set again, so a variable that did not
  // exist before does not stay behind. This comes before the first ASSERT, which would leave the
  // test early.
  for (const Var& v : vars) ::unsetenv(v.name);
  for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);

  ASSERT_TRUE(s) << errorText(s);
  // One variable a line, each line after the first indented.
  const std::string out = std::regex_replace("\n" + capture.text(), std::regex("\n  "), "\n");
  // The leading newline ties the match to the start of a line; the one put in front of the text
  // makes that work for the first variable as well. The value is then searched for anywhere, under
  // whatever name.
  EXPECT_EQ(out.find("\nDAEMON_KEY="), std::string::npos);
  EXPECT_EQ(out.find("secret-key"), std::string::npos);
  EXPECT_NE(out.find("\nDAEMON_KEY_HINT=kept1\n"), std::string::npos);
  EXPECT_NE(out.find("\nINGRESS_TEST_VAR=kept2\n"), std::string::npos);
}

TEST(RunHostCommandTest, NoDescriptorBeyondStandardOnesIsInherited) {
  // Inheritable descriptors, one at the lowest free number and one far above it.
  int low = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 0);
  // dup2 leaves close-on-exec unset on the copy, so 100 would reach the child unless the run
  // prevents it. The free numbers in between catch a clean-up that stops at the first gap.
  int high = ::dup2(low, 100);
  ASSERT_EQ(high, 100);

  for (const ChildLifetime lifetime : kLifetimes) {
    SCOPED_TRACE(lifetimeName(lifetime));
    LogCapture capture;
    Status s = runHostCommand("ls", {"/proc/self/fd"}, lifetime);
    ASSERT_TRUE(s) << errorText(s);
    // ls itself holds one descriptor for the directory it lists: the lowest free one, 3.
    EXPECT_EQ(capture.entries(), std::vector<std::string>{"0\n  1\n  2\n  3\n"});
  }
  ::close(low);
  ::close(high);
}

TEST(RunHostCommandTest, ChildStartsWithDefaultSignalsWhateverTheCallerBlocksOrIgnores) {
  sigset_t term, oldMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A child inherits the mask of the thread that starts it and any ignored signals. If either came
  // through, the shell would survive its own SIGTERM and reach "exit 7", giving "exit status 7".
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &oldMask), 0);
  struct sigaction ignore {
  }, oldAction{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &oldAction), 0);

  std::vector<std::string> outcomes;
  for (const ChildLifetime lifetime : kLifetimes) {
    outcomes.push_back(errorText(runHostCommand("sh", {"-c", "kill -TERM $$; exit 7"}, lifetime)));
  }

  ::sigaction(SIGTERM, &oldAction, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  // Checked only after the handler and the mask are restored, so that a failure cannot affect
  // later tests.
  EXPECT_EQ(outcomes, std::vector<std::string>(2, "signal: terminated"));
}

// The daemon killed outright (SIGKILL) while its child runs: a child that ends with the daemon
// is gone, another one runs on.
TEST(RunHostCommandTest, AChildEndingWithTheDaemonEndsWhenTheDaemonIsKilled) {
  for (const ChildLifetime lifetime : kLifetimes) {
    SCOPED_TRACE(lifetimeName(lifetime));
    TempDir dir;
    const std::string pidFile = dir / "pid";
    // Its pid in the file whole, then the shell becomes the long-running child.
    std::string script = "echo $$ >";
    script.append(pidFile).append(".new; mv ").append(pidFile).append(".new ").append(pidFile);
    script.append("; exec sleep 300");
    // The daemon: a process of its own that starts the child from a thread, as the daemon's
    // pool threads do.
    const pid_t daemon = ::fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
      // The lambda refers to locals of this frame, which stay alive because the main thread never
      // leaves the loop below. The starting thread stays in the run, waiting for the child, so the
      // child's end can only come from the kill and not from that thread finishing early.
      std::thread([&] { (void)runHostCommand("sh", {"-c", script}, lifetime); }).detach();
      for (;;) ::pause();
    }
    std::string text;
    // Waits up to about ten seconds (1000 times 10 ms). As mv puts the file in place complete, a
    // text that is not empty is the whole pid.
    for (int i = 0; i < 1000 && (text = pathExists(pidFile) ? readText(pidFile) : "").empty();
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(daemon, SIGKILL);
    ::waitpid(daemon, nullptr, 0);
    ASSERT_FALSE(text.empty()) << "the child never started";
    // exec keeps the shell's pid, so this number now belongs to the sleep itself.
    const pid_t child = std::stoi(text);
    bool ended = false;
    for (int i = 0; i < 1000 && !(ended = !test::processRunning(child)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Once it has outlived the daemon by a second, it is not going to end.
      if (lifetime == ChildLifetime::kMayOutlive && i == 100) break;
    }
    EXPECT_EQ(ended, lifetime == ChildLifetime::kEndsWithDaemon);
    // The survivor has no parent here that would end it, and would otherwise sleep on for up to
    // 300 seconds.
    if (!ended) ::kill(child, SIGKILL);
  }
}

TEST(RunHostCommandTest, ConcurrentRunsKeepTheirOwnOutcomeAndOutput) {
  LogCapture capture;
  constexpr int kThreads = 6;
  constexpr int kRuns = 10;
  // Sized before the threads start and never resized. Each run writes only its own slot, t * kRuns
  // + i, so no lock is needed.
  std::vector<std::string> results(kThreads * kRuns);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        // Neighbouring runs get different codes: thread 4, run 3 exits with 7 % 3 = 1, and slot 43
        // must read "exit status 1". An outcome handed to the wrong run shows up.
        int code = (t + i) % 3;
        std::string script = "echo run " + std::to_string(t) + "-" + std::to_string(i) +
                             "; echo err >&2; exit " + std::to_string(code);
        results[t * kRuns + i] = errorText(runHostCommand("sh", {"-c", script}));
      }
    });
  }
  for (auto& th : threads) th.join();

  // Entries arrive in any order, so they are compared as a multiset. Each text names its run, so
  // output mixed between two runs, lost or logged twice breaks the equality.
  std::multiset<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRuns; ++i) {
      int code = (t + i) % 3;
      EXPECT_EQ(results[t * kRuns + i], code == 0 ? "<ok>" : "exit status " + std::to_string(code));
      want.insert("run " + std::to_string(t) + "-" + std::to_string(i) + "\n  err\n");
    }
  }
  const auto entries = capture.entries();
  EXPECT_EQ(std::multiset<std::string>(entries.begin(), entries.end()), want);
}

TEST(RunHostCommandTest, StopEndsARunningChildWithWhatItStartedThenRefusesNewOnes) {
  // Everything runs in a child process: refusing children cannot be undone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // New children are refused before the signal is sent, so none can start between the two and be
  // missed. The copy taken beforehand shows that the signalled child is the one that was running.
  // The statement reports through its exit code: 0 when every condition held, 2 otherwise.
  EXPECT_EXIT(
      {
        LogCapture log;
        Status outcome;
        // The background sleep holds the output pipe: the run ends only once it is gone too.
        std::thread run([&] { outcome = runHostCommand("sh", {"-c", "sleep 300 & wait"}); });
        while (runningChildren().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto running = runningChildren();
        refuseNewChildren();
        const auto signalled = signalRunningChildren(SIGTERM);
        run.join();
        const bool ok =
            running.size() == 1 && running[0].program == "sh" && signalled.size() == 1 &&
            signalled[0].pid == running[0].pid && errorText(outcome) == "signal: terminated" &&
            runningChildren().empty() &&
            errorText(runHostCommand("true", {})) == R"(exec "true": the daemon is stopping)";
        std::_Exit(ok ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ingress
