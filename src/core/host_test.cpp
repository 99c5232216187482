// The recorder's listing answers as the machine's does, so a sweep tested on it behaves the same
// on a disk.
#include "core/host.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/e2e.h"
#include "support/recording_host.h"

namespace ingress {
namespace {

namespace fs = std::filesystem;
using test::RecordingHost;
using test::TempDir;
using test::writeText;

// The same tree is built twice, on disk for RealHost and as a picture in RecordingHost, and the
// real listing serves as the expected value for the recorded one.
TEST(HostListing, TheRecorderListsItsPictureAsTheMachineListsTheDisk) {
  TempDir tmp;
  const std::string dir = tmp / "sites";
  RealHost real;
  RecordingHost recorded;
  fs::create_directories(dir + "/held/deeper");
  writeText(dir + "/a.conf", "x");
  writeText(dir + "/held/deeper/b.conf", "x");
  // The link points at a regular file, yet the later check expects kLink for it: a listing must
  // report the link itself.
  fs::create_symlink(dir + "/a.conf", dir + "/link.conf");
  recorded.addDirectory(dir);
  recorded.addFile(dir + "/a.conf", "x");
  // Neither held nor held/deeper is added by itself; the recorder has to derive both from this
  // path, since the loop below lists them.
  recorded.addFile(dir + "/held/deeper/b.conf", "x");
  recorded.addLink(dir + "/link.conf");

  for (const std::string& listed : {dir, dir + "/held", dir + "/held/deeper"}) {
    SCOPED_TRACE(listed);
    auto want = real.listDirectory(listed);
    auto got = recorded.listDirectory(listed);
    ASSERT_TRUE(want);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *want);
  }
  // What removeTree leaves, and a folder that is not there.
  for (Host* host : std::initializer_list<Host*>{&real, &recorded}) {
    ASSERT_TRUE(host->removeTree(dir + "/held"));
    auto after = host->listDirectory(dir);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, (std::vector<DirectoryEntry>{{"a.conf", EntryKind::kFile},
                                                   {"link.conf", EntryKind::kLink}}));
    auto missing = host->listDirectory(dir + "/held");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "list " + dir + "/held: No such file or directory");
    EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);
    EXPECT_EQ(missing.error().cause()->message(), "No such file or directory");
  }
  // Set up last, because the earlier listings of dir on the recorder have to succeed.
  recorded.failCalls("list " + dir, Error("list " + dir + ": Permission denied"));
  EXPECT_EQ(recorded.listDirectory(dir).error().message(), "list " + dir + ": Permission denied");
  // The recorder listed directories six times by now, one of them failing, and still only the
  // removal may appear here.
  EXPECT_EQ(recorded.calls(), (std::vector<std::string>{"rmtree " + dir + "/held"}));
}

}  // namespace
}  // namespace ingress
