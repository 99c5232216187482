/*
 * Runs the start-up sweep against a recording host, which keeps the calls made to it and can be
 * told to fail one, and a log capture. The tests compare host calls, settled paths and log
 * entries, so both a missing removal and an extra one show up. One kind matches files by name, the
 * other private folders, with an optional settle callback.
 */
#include "core/leftovers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/recording_host.h"

namespace ingress {
namespace {

using test::RecordingHost;

bool isTemp(std::string_view name) { return name.starts_with("tmp-"); }
bool isWork(std::string_view name) { return name.starts_with("work-"); }

// A temporary-file kind and a private-folder kind, as the sweeps of the daemon use them.
std::vector<LeftoverKind> kinds(std::vector<std::string>* settled = nullptr) {
  LeftoverKind work{.what = "work folder", .directory = true, .matches = isWork};
  if (settled != nullptr) {
    // The callback keeps the caller's pointer, so the vector must outlive the kinds; it collects
    // each path offered for settling.
    work.settle = [settled](const std::string& path) -> std::optional<LeftoverSettled> {
      settled->push_back(path);
      // A path containing "keep" plays unfinished work that could not be settled; other paths
      // count as plain leftovers.
      if (path.find("keep") != std::string::npos)
        return LeftoverSettled{.entry = "kept " + path, .keep = true};
      return std::nullopt;
    };
  }
  return {{.what = "temporary file", .directory = false, .matches = isTemp}, work};
}

TEST(RemoveLeftovers, RemovesOnlyWhatMatchesByNameAndKindAndLogsEach) {
  RecordingHost host;
  host.addFile("/d/tmp-1");
  host.addFile("/d/site.conf");
  host.addLink("/d/tmp-link");           // a link of a temporary's name: not the file
  host.addDirectory("/d/tmp-dir");       // a folder of a temporary's name
  host.addDirectory("/d/work-planted");  // a folder of the right name the daemon did not make
  const auto made = host.makePrivateDirectory("/d", "work-");
  ASSERT_TRUE(made);
  host.addFile(*made + "/key");
  std::vector<std::string> settled;
  LogCapture log;

  removeLeftovers(host, "/d", kinds(&settled));

  // Host calls are compared whole and in order: the link, tmp-dir and work-planted must leave no
  // trace here.
  EXPECT_EQ(host.calls(),
            (std::vector<std::string>{"mkdtemp /d/work-", "remove /d/tmp-1", "rmtree " + *made}));
  // work-planted matches by name but is absent, since the privacy check runs before settle.
  EXPECT_EQ(settled, std::vector<std::string>{*made});
  EXPECT_EQ(log.entries(),
            (std::vector<std::string>{
                "removed temporary file /d/tmp-1: left behind by an earlier run that ended "
                "mid-way\n",
                "removed work folder " + *made +
                    ": left behind by an earlier run that ended mid-way\n"}));
  EXPECT_TRUE(host.file("/d/site.conf"));
  EXPECT_FALSE(host.file(*made + "/key"));
}

TEST(RemoveLeftovers, AFolderItsKindKeepsStaysAndAFailedRemovalIsLogged) {
  RecordingHost host;
  const auto kept = host.makePrivateDirectory("/d", "work-keep");
  ASSERT_TRUE(kept);
  host.addFile("/d/tmp-2");
  // Makes the removal of this path return an error; the sweep must still go on to the work folder.
  host.failCalls("remove /d/tmp-2", Error("remove /d/tmp-2: Permission denied"));
  std::vector<std::string> settled;
  LogCapture log;

  removeLeftovers(host, "/d", kinds(&settled));

  EXPECT_EQ(log.entries(),
            (std::vector<std::string>{
                "could not remove temporary file /d/tmp-2: remove /d/tmp-2: Permission denied\n",
                "kept " + *kept + "\n"}));
  EXPECT_TRUE(host.isDirectory(*kept));
}

TEST(RemoveLeftovers, AMissingFolderHoldsNothingAndAnUnreadableOneIsLogged) {
  RecordingHost host;
  LogCapture log;
  removeLeftovers(host, "/nowhere", kinds());
  EXPECT_TRUE(log.entries().empty());

  host.addDirectory("/locked");
  // The error carries a cause, so only "Permission denied" reaches the log and the outer "list
  // /locked: " does not.
  host.failCalls("list /locked",
                 Error::wrap("list /locked: ", Error("Permission denied", ErrorCode::kPermission)));
  removeLeftovers(host, "/locked", kinds());
  EXPECT_EQ(log.entries(), std::vector<std::string>{
                               "could not look for leftovers in /locked: Permission denied\n"});
}

}  // namespace
}  // namespace ingress
