// Changes to site files against a recorder: written, tested, then restarted (or reloaded);
// undone when the config test refuses them; never tested beside another change or a restart.
#include "site/web_server.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/recording_host.h"

namespace ingress {
namespace {

using test::RecordingHost;
using Calls = std::vector<std::string>;

const std::string kSite = "/srv/sevlo/sites/shop.conf";
const std::string kTest = "run sevlo-check --test /srv/sevlo/sites";
const std::string kRestart = "run systemctl restart sevlo";
const HostCommandRun kRefused{fail("exit status 1"), "shop.conf: bad directive\n", 1};

NodeSettings testing() {
  return NodeSettings{.configDir = "/srv/sevlo/sites",
                      .configTestCommand = {"sevlo-check", "--test", "/srv/sevlo/sites"},
                      .restartBurst = 0};
}

TEST(WebServerTest, WritesTestsThenRestartsOrReloads) {
  RecordingHost host;
  ASSERT_TRUE(WebServer(testing(), host).writeSiteFile(kSite, "new\n"));
  EXPECT_EQ(host.calls(),
            (Calls{"mkdir /srv/sevlo/sites 0750", "rewrite " + kSite + " 0640", kTest, kRestart}));

  // Reloads, without a test: the same gate, another verb and message.
  NodeSettings reload{.configDir = "/srv/sevlo/sites", .applyMode = ApplyMode::kReload};
  RecordingHost reloading;
  reloading.scriptRun("systemctl", {fail("exit status 1"), "", 1});
  const Status failed = WebServer(reload, reloading).writeSiteFile(kSite, "new\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "systemctl reload-or-restart sevlo failed: exit status 1");
  EXPECT_EQ(reloading.runs(), Calls{"run systemctl reload-or-restart sevlo"});
}

TEST(WebServerTest, ARefusedChangeIsUndoneAndNothingRestarts) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // the site file's content before the change
    Calls calls;
  };
  const Case cases[] = {
      {"the file existed: its content is back",
       "old\n",
       {"mkdir /srv/sevlo/sites 0750", "rewrite " + kSite + " 0640", kTest,
        "rewrite " + kSite + " 0640"}},
      {"the file was new: it is gone",
       std::nullopt,
       {"mkdir /srv/sevlo/sites 0750", "rewrite " + kSite + " 0640", kTest, "remove " + kSite}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost host;
    if (c.before) host.addFile(kSite, *c.before);
    host.scriptRun("sevlo-check", kRefused);
    const Status got = WebServer(testing(), host).writeSiteFile(kSite, "broken\n");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Sevlo config test failed: exit status 1");
    EXPECT_EQ(host.calls(), c.calls);
    EXPECT_EQ(host.file(kSite), c.before);
  }
}

TEST(WebServerTest, ARefusedRemovalPutsTheFileBack) {
  RecordingHost host;
  host.addFile(kSite, "old\n");
  host.scriptRun("sevlo-check", kRefused);
  LogCapture capture;
  const Status got = WebServer(testing(), host).removeSiteFile(kSite);
  ASSERT_FALSE(got);
  // The file waits beside the site folder, where the web server does not look, recorded by its
  // name, and comes back whole.
  const std::string aside = "/srv/sevlo/.tamrel-removal-XXXXXX";
  const std::string held = aside + "/held";
  EXPECT_EQ(host.calls(),
            (Calls{"mkdtemp /srv/sevlo/.tamrel-removal-", "replace " + aside + "/record 0600 drop",
                   "rename " + kSite + " " + held, kTest, "rename " + held + " " + kSite,
                   "rmtree " + aside}));
  EXPECT_EQ(host.file(kSite), "old\n");
  EXPECT_EQ(capture.entries(),
            Calls{"cleanup of " + kSite +
                  " refused, the site file is back: Sevlo config test failed: exit status 1\n"});
  EXPECT_EQ(capture.text().find("removed site file"), std::string::npos);

  // Passed: the file is gone, and the web server restarts; then the removal is applied: the held
  // file goes first, so that no later start puts it back, then the folder.
  RecordingHost passing;
  passing.addFile(kSite, "old\n");
  ASSERT_TRUE(WebServer(testing(), passing).removeSiteFile(kSite));
  EXPECT_FALSE(passing.file(kSite).has_value());
  EXPECT_EQ(passing.calls(),
            (Calls{"mkdtemp /srv/sevlo/.tamrel-removal-", "replace " + aside + "/record 0600 drop",
                   "rename " + kSite + " " + held, kTest, kRestart, "remove " + held,
                   "rmtree " + aside}));
  EXPECT_FALSE(passing.file(held).has_value());
}

// Once the restart has run, the removal is applied: the held file (or, failing that, its record)
// goes before anything else, so that a single failure never makes a later start put the file
// back (and the log says which it is).
TEST(WebServerTest, AnAppliedRemovalIsMarkedBeforeItsFolderGoes) {
  const std::string aside = "/srv/sevlo/.tamrel-removal-XXXXXX";
  struct Case {
    std::string name;
    std::string failing;  // the call that fails, and how
    std::string error;
    bool putBack;  // both the held file and its record stay: the next start puts the file back
    std::string log;
  };
  const std::string eio = ": Input/output error";
  const Case cases[] = {
      {"the folder cannot be removed: swept at the next start", "rmtree", "remove " + aside + eio,
       false,
       "the removal of " + kSite + " is applied, but its folder could not be removed: remove " +
           aside + eio + "; the next start removes it\n"},
      {"the held file cannot be removed: its record goes instead, and the folder with it",
       "remove " + aside + "/held", "remove " + aside + "/held" + eio, false, ""},
      {"neither can be removed: the next start puts the file back", "remove " + aside + "/",
       "remove" + eio, true,
       "could not mark the removal of " + kSite + " as applied: remove" + eio +
           "; the next start puts the file back\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost host;
    host.addFile(kSite, "old\n");
    host.failCalls(c.failing, Error(c.error));
    LogCapture capture;
    // The cleanup route answers the same whatever this is.
    EXPECT_TRUE(WebServer(testing(), host).removeSiteFile(kSite));
    EXPECT_FALSE(host.file(kSite).has_value());
    EXPECT_EQ(host.file(aside + "/held") && host.file(aside + "/record"), c.putBack);
    // After the removal's own entry and its restart's (on the recorder's clock, no time).
    Calls expected{"removed site file " + kSite + "\n",
                   "systemctl restart sevlo done in 0 s for 1 change\n"};
    if (!c.log.empty()) expected.push_back(c.log);
    EXPECT_EQ(capture.entries(), expected);
  }
}

// With a config test set, no restart loads a configuration that has not passed it: a restart
// for changes made outside the site files (certificates) tests first, and a refused change
// that could not be undone leaves the next restart to test.
TEST(WebServerTest, EveryRestartIsPrecededByAPassingTest) {
  {
    RecordingHost host;
    WebServer web(testing(), host);
    ASSERT_TRUE(web.applyAfterChanges());
    EXPECT_EQ(host.runs(), (Calls{kTest, kRestart}));
    // A site change's own test serves the restart after it.
    ASSERT_TRUE(web.writeSiteFile(kSite, "new\n"));
    EXPECT_EQ(host.runs(), (Calls{kTest, kRestart, kTest, kRestart}));
  }
  {
    RecordingHost host;
    host.scriptRun("sevlo-check", kRefused);
    WebServer web(testing(), host);
    const Status got = web.applyAfterChanges();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Sevlo config test failed: exit status 1");
    EXPECT_EQ(host.runs(), Calls{kTest});
  }
  {
    // Refused, and the new file cannot be taken away again: the refused text stays on disk.
    RecordingHost host;
    WebServer web(testing(), host);
    ASSERT_TRUE(web.applyAfterChanges());  // tested and passed: nothing is untested now
    host.scriptRun("sevlo-check", kRefused);
    host.failCalls("remove " + kSite, Error("remove: Input/output error"));
    ASSERT_FALSE(web.writeSiteFile(kSite, "broken\n"));
    host.scriptRun("sevlo-check", kRefused);
    const Status got = web.applyAfterChanges();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Sevlo config test failed: exit status 1");
    EXPECT_EQ(host.runs(), (Calls{kTest, kRestart, kTest, kTest}));
  }
}

// One entry for each change in force or refused, named by what the caller says it serves, and
// one for each restart with the changes it carried.
TEST(WebServerTest, ChangesAndRestartsAreLogged) {
  const std::regex restarted(R"(systemctl restart sevlo done in \d+(\.\d+)? s for 1 change\n)");
  RecordingHost host;
  WebServer web(testing(), host);
  LogCapture capture;
  ASSERT_TRUE(web.writeSiteFile(kSite, "new\n", "app shop: a.test www.a.test"));
  ASSERT_TRUE(web.removeSiteFile(kSite, "app shop"));
  host.scriptRun("sevlo-check", kRefused);
  ASSERT_FALSE(web.writeSiteFile(kSite, "broken\n", "app shop: a.test"));
  const std::vector<std::string> entries = capture.entries();
  ASSERT_EQ(entries.size(), 5u) << capture.text();
  EXPECT_EQ(entries[0], "wrote site file " + kSite + " (app shop: a.test www.a.test)\n");
  EXPECT_TRUE(std::regex_match(entries[1], restarted)) << entries[1];
  EXPECT_EQ(entries[2], "removed site file " + kSite + " (app shop)\n");
  EXPECT_TRUE(std::regex_match(entries[3], restarted)) << entries[3];
  EXPECT_EQ(entries[4],
            "site file " + kSite +
                " (app shop: a.test) refused: Sevlo config test failed: exit status 1\n");

  // Nothing to remove: no entry for the file; a restart that fails says so, with what it
  // carried.
  RecordingHost failing;
  failing.scriptRun("systemctl", {fail("exit status 1"), "", 1});
  LogCapture failure;
  ASSERT_FALSE(WebServer(NodeSettings{.configDir = "/srv/sevlo/sites"}, failing)
                   .removeSiteFile(kSite, "app shop"));
  const std::vector<std::string> failed = failure.entries();
  ASSERT_EQ(failed.size(), 1u) << failure.text();
  EXPECT_TRUE(std::regex_match(
      failed[0], std::regex(R"(systemctl restart sevlo failed: exit status 1 \(after \d+(\.\d+)? )"
                            R"(s, for 1 change\)\n)")))
      << failed[0];
}

// Every change is tested alone: nothing else writes between a change and its test, and no
// restart runs before the test of a change it loads.
TEST(WebServerTest, TestsAndRestartsExcludeEachOther) {
  RecordingHost host;
  WebServer web(testing(), host);
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  writers.reserve(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&web, i] {
      EXPECT_TRUE(web.writeSiteFile("/srv/sevlo/sites/s" + std::to_string(i) + ".conf", "x\n"));
    });
  }
  for (std::thread& t : writers) t.join();
  const Calls calls = host.calls();
  int restarts = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].starts_with("rewrite ")) {
      ASSERT_LT(i + 1, calls.size());
      EXPECT_EQ(calls[i + 1], kTest) << "after " << calls[i];
    }
    if (calls[i] == kRestart) {
      ++restarts;
      EXPECT_EQ(calls[i - 1], kTest);
    }
  }
  EXPECT_GE(restarts, 1);
  EXPECT_LE(restarts, kWriters);
}

}  // namespace
}  // namespace ingress
