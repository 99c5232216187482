/*
 * Pins the lexical path helpers and the two file-name checks with tables of inputs and expected
 * results. No case touches the file system, so the paths named need not exist. The loops use
 * EXPECT, so a failure prints its inputs and the remaining cases still run.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace ingress {
namespace {

// Fixed shapes, whatever the name of the file a temporary is for, that no operator's file has:
// a sweep that removes them removes nothing else, and finds long names' temporaries too.
TEST(FileNamesTest, TemporaryAndPrivateNamesAreKnownByTheirShapeAlone) {
  const std::string tail(20, 'a');
  struct Case {
    std::string name;
    bool temporary;
    bool privateDirectory;  // of the prefix ".tamrel-work-"
  };
  // Each name is tried against both shapes, so the table also shows that neither check accepts the
  // other's names. The one ending in an underscore has the right length, twenty, and fails on its
  // alphabet alone. The names starting with "shop.conf" or "x" show that the prefix must open the
  // name, not just occur in it.
  const Case cases[] = {
      {".tamrel-tmp-aB3dE9aB3dE9aB3dE9aB", true, false},
      {".tamrel-tmp-" + tail.substr(1), false, false},     // nineteen
      {".tamrel-tmp-" + tail + "a", false, false},         // twenty-one
      {".tamrel-tmp-aB3dE9aB3dE9aB3dE9a_", false, false},  // not of the alphabet
      {"shop.conf.tamrel-tmp-" + tail, false, false},
      // An operator's backups of the shapes that came before.
      {"shop.conf.tmp-backup", false, false},
      {"tasks.json.tmp-aB3dE9", false, false},
      {".self-signed-backup", false, false},
      {".tamrel-work-" + tail, false, true},
      {".tamrel-work-" + tail.substr(1), false, false},
      {"x.tamrel-work-" + tail, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isTemporaryFileName(c.name), c.temporary);
    EXPECT_EQ(isPrivateDirectoryName(c.name, ".tamrel-work-"), c.privateDirectory);
  }
}

// Covers both fates of a ".." with nothing before it: dropped under a root ("/../x" gives "/x"),
// kept in a relative path ("a/../.." gives ".."). "..." and "..a" are ordinary names.
TEST(PathTest, Clean) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"a//b/./c/..", "a/b"},
      {"/../x", "/x"},
      {"/..", "/"},
      {"..", ".."},
      {"../a", "../a"},
      {"../../a/../b", "../../b"},
      {"a/../..", ".."},
      {"a/..", "."},
      {"./a/./b/", "a/b"},
      {"/etc/sevlo/sites-enabled/../tasks.json", "/etc/sevlo/tasks.json"},
      {"a/...", "a/..."},
      {"..a/b", "..a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pathClean(in), want) << '"' << in << '"';
}

// A name that starts with a slash does not replace the folder: "a/" and "/b" join as "a///b",
// cleaned to "a/b". Nor is the result held inside the folder: "dir" with "../../x" gives "../x".
TEST(PathTest, Join) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"", "", ""},
      {"", "b", "b"},
      {"a", "", "a"},
      {"a", "b", "a/b"},
      {"a/", "/b", "a/b"},
      {"/etc/sevlo/sites-enabled", "app.conf", "/etc/sevlo/sites-enabled/app.conf"},
      {"/etc/sevlo/sites-enabled", "../x.conf", "/etc/sevlo/x.conf"},
      {"dir", "../../x", "../x"},
      {"/", "..", "/"},
      {"", "/", "/"},
  };
  for (const auto& [dir, name, want] : cases) {
    EXPECT_EQ(pathJoin(dir, name), want) << '"' << dir << "\" + \"" << name << '"';
  }
}

// The cut comes before the cleaning: "a/../b/c" is cut to "a/../b/" and then becomes "b". With a
// trailing slash nothing but that slash is lost, so the folder itself comes back.
TEST(PathTest, Dir) {
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/sevlo/sites-enabled", "/etc/sevlo"},
      {"/etc/sevlo/sites-enabled/", "/etc/sevlo/sites-enabled"},
      {"x", "."},
      {"", "."},
      {"/x", "/"},
      {"/", "/"},
      {"a/b//c", "a/b"},
      {"a/../b/c", "b"},
      {"../x", ".."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pathDir(in), want) << '"' << in << '"';
}

// Both sides are cleaned before they are compared: "/etc/letsencrypt/live/../../tmp/x.pem" starts
// with the folder's text but becomes "/etc/tmp/x.pem", which lies outside it.
TEST(PathTest, IsUnder) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"/etc/letsencrypt/live/a/fullchain.pem", "/etc/letsencrypt/live", true},
      {"/etc/letsencrypt/live/a", "/etc/letsencrypt/live/", true},
      {"/etc/letsencrypt/live", "/etc/letsencrypt/live", false},
      {"/etc/letsencrypt/livex/a", "/etc/letsencrypt/live", false},
      {"/etc/letsencrypt/live/../../tmp/x.pem", "/etc/letsencrypt/live", false},
      {"/etc//letsencrypt/./live/a", "/etc/letsencrypt/live", true},
      {"/x", "/", true},
      {"/", "/", false},
  };
  for (const auto& [path, dir, want] : cases) {
    EXPECT_EQ(pathIsUnder(path, dir), want) << '"' << path << "\" under \"" << dir << '"';
  }
}

}  // namespace
}  // namespace ingress
