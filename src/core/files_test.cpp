/*
 * Exercises the file functions of core/files.h against a real directory made anew for the running
 * test and deleted after it. Tests arrange files, links, modes and owners with plain system calls,
 * call one function, then compare the resulting content, mode, directory listing and full error
 * text. The fixture fixes the process umask so that modes come out predictably, and it masks
 * random name parts so that errors can be compared as whole strings. Larger tests run a table of
 * cases in that one directory, clearing it between cases where leftovers would matter. Cases that
 * change owners need root.
 */
#include "core/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "support/file_size_limit.h"

namespace ingress {
namespace {

namespace fs = std::filesystem;

// SetUp must have run before path() is used, since dir_ is empty until then. The umask belongs to
// the whole process, so it is saved here and put back in TearDown.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed umask makes creation modes predictable: files written by put() start as 0644 (0666
    // without 022) and directories made by std::filesystem as 0755.
    oldMask_ = ::umask(022);
    std::string pattern = (fs::temp_directory_path() / "ingress-files-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in the string itself, so the buffer must be
    // writable and holds the real path only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // Without owner rights on the directory its entries could not be listed or removed. The
    // error_code overloads keep a failed cleanup from throwing out of TearDown.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
    ::umask(oldMask_);
  }

  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // Follows links, so for a link this is the mode of its target. The mask 07777 keeps the
  // set-user-ID, set-group-ID and sticky bits along with the permissions. If stat fails, the test
  // is marked failed and the zeroed struct gives 0.
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // A file that can't be opened reads as an empty string, so comparing with non-empty text also
  // proves that the file exists.
  static std::string contents(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The stream is a temporary that is closed at the end of the statement, so the data is in the
  // file before the next line runs. An existing file is truncated and keeps its mode.
  static void put(const std::string& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  // Success becomes "<ok>", so a call that should have failed shows up as a readable mismatch
  // against the expected error text.
  static std::string errorText(const Status& s) { return s ? "<ok>" : s.error().message(); }
  static std::string errorText(const Error& e) { return e.message(); }
  // Unique names with their random part shown as XXXXXX.
  static std::string masked(const std::string& text) {
    // Only a known prefix followed by 20 letters or digits matches, and group 1 puts the prefix
    // back. A shorter random part would stay unmasked and fail the comparison, so the length is
    // checked too.
    static const std::regex kUnique(R"((\.tamrel-tmp-|\.tamrel-work-|w-)[A-Za-z0-9]{20})");
    return std::regex_replace(text, kUnique, "$1XXXXXX");
  }
  // The temporary file of a replace in the test's directory, as masked() shows it.
  std::string temporary() const { return path(".tamrel-tmp-XXXXXX"); }
  // The names in the test's directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    // The iterator gives entries in no particular order, hence the sort. Dot files are included,
    // so a leftover temporary file shows up in the list.
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  mode_t oldMask_ = 0;
};

TEST_F(FilesTest, MakeDirectoriesCreatesParentsWithMode) {
  // The doubled and the trailing slash must not count as path components of their own: exactly a,
  // a/b and a/b/c are expected, the parents with the same default mode as the last one.
  const std::string deep = path("a/b//c/");
  ASSERT_TRUE(makeDirectories(deep));
  for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(path(d)), 0750u) << d;
  // An existing directory is fine, also with a different mode.
  EXPECT_TRUE(makeDirectories(path("a/b"), 0700));
  // The 0700 asked for above applies only to directories the call creates, so the existing one
  // stays at 0750.
  EXPECT_EQ(modeOf(path("a/b")), 0750u);
  ASSERT_TRUE(makeDirectories(path("x"), 0700));
  EXPECT_EQ(modeOf(path("x")), 0700u);
}

TEST_F(FilesTest, MakeDirectoriesFailsOnAFileInTheWay) {
  put(path("f"), "x");
  EXPECT_EQ(errorText(makeDirectories(path("f"))), "mkdir " + path("f") + ": Not a directory");
  // The walk stops at the first component that can't be a directory, and the error names that one,
  // "f", rather than the full path asked for.
  EXPECT_EQ(errorText(makeDirectories(path("f/sub/deeper"))),
            "mkdir " + path("f") + ": Not a directory");
}

TEST_F(FilesTest, ReplaceFileSwapsContentAndLeavesNoTemporary) {
  const std::string p = path("tasks.json");
  ASSERT_TRUE(replaceFile(p, "one"));
  EXPECT_EQ(contents(p), "one");
  EXPECT_EQ(modeOf(p), 0640u);
  ASSERT_EQ(::chmod(p.c_str(), 0604), 0);
  // The file was just set to 0604. By default a replace ignores that and gives the new file the
  // standard 0640 again.
  ASSERT_TRUE(replaceFile(p, "two"));
  EXPECT_EQ(contents(p), "two");
  EXPECT_EQ(modeOf(p), 0640u);
  EXPECT_EQ(entries(), std::vector<std::string>{"tasks.json"});

  // Asked to, a regular file passes its mode on; with nothing there the mode given applies.
  ASSERT_EQ(::chmod(p.c_str(), 0604), 0);
  ASSERT_TRUE(replaceFile(p, "three", kFileMode, PriorMode::kKeep));
  EXPECT_EQ(modeOf(p), 0604u);
  ASSERT_TRUE(replaceFile(path("new"), "x", 0600, PriorMode::kKeep));
  EXPECT_EQ(modeOf(path("new")), 0600u);

  // A long name is shortened for the temporary, never refused for its length.
  const std::string longName = path(std::string(NAME_MAX, 'n'));
  // The name already fills the limit for one path component, so a temporary name built by adding
  // to it would be refused by the system as too long.
  ASSERT_TRUE(replaceFile(longName, "long"));
  EXPECT_EQ(contents(longName), "long");
}

// A file given in parts: more of them than one system call takes, empty ones among them.
TEST_F(FilesTest, ReplaceFileWritesItsPartsInOrder) {
  const std::string p = path("tasks.json");
  std::vector<std::string> texts(3000);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Indexes 0, 7, 14 and so on stay empty, which is 429 of the 3000 parts. The others hold their
    // own index, so a lost, repeated or swapped part changes the joined text "1,2,3,4,5,6,8,...".
    if (i % 7 != 0) texts[i] = std::to_string(i) + ",";
  }
  // The views point into texts, which must stay alive and unchanged as long as parts is in use.
  const std::vector<std::string_view> parts(texts.begin(), texts.end());
  std::string whole;
  for (const std::string& t : texts) whole += t;
  ASSERT_TRUE(replaceFile(p, parts));
  EXPECT_EQ(contents(p), whole);

  // Cut short within a part, and not at the end of a system call's batch.
  put(p, "old");
  // The 2571 non-empty texts make 11905 bytes, so the limit is 3968. Numbers below 1000 take 3335
  // bytes and the next 126 texts 630 more, which leaves room for three bytes of "1147,".
  EXPECT_EQ(masked(errorText(
                test::withFileSizeLimit(whole.size() / 3, [&] { return replaceFile(p, parts); }))),
            "write " + temporary() + ": File too large");
  EXPECT_EQ(contents(p), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"tasks.json"});
}

TEST_F(FilesTest, ReplaceFileNeverWritesThroughALink) {
  const std::string p = path("tasks.json");
  const std::string outside = path("outside");
  put(outside, "precious");
  // 0600 differs from the default 0640, so a mode wrongly taken over from the link's target would
  // be noticed below.
  ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
  // A link at the old fixed temporary name, and the target itself a link.
  ASSERT_EQ(::symlink(outside.c_str(), (p + ".tmp").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), p.c_str()), 0);
  ASSERT_TRUE(replaceFile(p, "new", kFileMode, PriorMode::kKeep));
  EXPECT_EQ(contents(outside), "precious");
  EXPECT_EQ(modeOf(outside), 0600u);
  // The rename replaces the directory entry itself, so the link at p is gone and a regular file
  // stands there, while the file it pointed to is untouched.
  EXPECT_FALSE(fs::is_symlink(p));
  EXPECT_EQ(contents(p), "new");
  EXPECT_EQ(modeOf(p), 0640u);  // a link passes no mode on
  EXPECT_TRUE(fs::is_symlink(p + ".tmp"));
}

TEST_F(FilesTest, ReplaceFileFailureKeepsTheOldFile) {
  const std::string p = path("tasks.json");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<Status()> act;
    std::string wantError;
  };
  // The lambdas capture by reference and run later in the loop, so each case can rely on p holding
  // "old" when arrange is called.
  const Case cases[] = {
      {"rename onto a non-empty directory",
       [&] {
         fs::remove(p);
         fs::create_directories(p + "/inside");
       },
       [&] { return replaceFile(p, "new"); },
       "rename " + temporary() + " " + p + ": Is a directory"},
      {"write cut short by the file size limit", [] {},
       [&] {
         // The text has 22 bytes, so the write fails after the temporary file was created but
         // before anything could be renamed over p.
         return test::withFileSizeLimit(4,
                                        [&] { return replaceFile(p, "longer than four bytes"); });
       },
       "write " + temporary() + ": File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all is needed because the first case leaves a non-empty directory at p, where put()
    // could not create a file.
    fs::remove_all(p);
    put(p, "old");
    c.arrange();
    // Taken after arrange and before act, since arrange may have turned p into a directory. It
    // decides which kind of old content must have survived.
    const bool wasFile = fs::is_regular_file(p);
    EXPECT_EQ(masked(errorText(c.act())), c.wantError);
    if (wasFile)
      EXPECT_EQ(contents(p), "old");
    else
      EXPECT_TRUE(fs::is_directory(p + "/inside"));
    // The temporary file is gone again.
    EXPECT_EQ(entries(), std::vector<std::string>{"tasks.json"});
  }
}

// What a write in place would change, and nothing else: the content of the file at the end
// of any links, with its mode and owner; the links stay as they were.
TEST_F(FilesTest, RewriteFileReplacesTheFileAtTheEndOfTheLinks) {
  fs::create_directories(path("sites"));
  fs::create_directories(path("elsewhere"));
  const std::string site = path("sites/shop.conf");
  const std::string target = path("elsewhere/shop.conf");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string written;  // the file that gets the new content
    mode_t mode;
    uid_t owner;
    gid_t group;
  };
  // Owner and group 0 are what files get when the test runs as root, which the chown to 1234 needs
  // as well.
  const Case cases[] = {
      {"a new file", [] {}, site, 0640, 0, 0},
      {"an existing file keeps mode and owner (set-user-ID bit too)",
       [&] {
         put(site, "old");
         ASSERT_EQ(::chown(site.c_str(), 1234, 5678), 0);
         // The mode is set after the owner because chown clears the set-user-ID bit of an
         // executable file. In the other order the case would start without the bit it wants to
         // see kept.
         ASSERT_EQ(::chmod(site.c_str(), 04750), 0);
       },
       site, 04750, 1234, 5678},
      {"a relative link into another directory",
       [&] {
         put(target, "old");
         ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
         // A relative target is resolved from the folder holding the link, here sites, and not
         // from the working directory of the process.
         ASSERT_EQ(::symlink("../elsewhere/shop.conf", site.c_str()), 0);
       },
       target, 0604, 0, 0},
      {"a chain of links, absolute and relative",
       [&] {
         put(target, "old");
         // Under the umask 022 a file created with 0660 would end up as 0640. Finding 0660
         // afterwards shows that the old mode is carried over in full.
         ASSERT_EQ(::chmod(target.c_str(), 0660), 0);
         ASSERT_EQ(::symlink("shop.conf", path("elsewhere/middle").c_str()), 0);
         ASSERT_EQ(::symlink(path("elsewhere/middle").c_str(), site.c_str()), 0);
       },
       target, 0660, 0, 0},
      {"a dangling link: the file is made where it points",
       [&] { ASSERT_EQ(::symlink(target.c_str(), site.c_str()), 0); }, target, 0640, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* d : {"sites", "elsewhere"}) {
      fs::remove_all(path(d));
      fs::create_directories(path(d));
    }
    c.arrange();
    // The link's text is remembered rather than its resolved target, so a link rewritten in
    // another form would be caught as well. It stays empty when site is no link.
    const std::string link = fs::is_symlink(site) ? fs::read_symlink(site).string() : "";

    ASSERT_TRUE(rewriteFile(site, "new content")) << c.name;

    EXPECT_EQ(contents(c.written), "new content");
    // Read through site as well: the new content must be reachable by the path the caller gave,
    // not only at the end of the links.
    EXPECT_EQ(contents(site), "new content");
    EXPECT_EQ(modeOf(c.written), c.mode);
    struct stat st {};
    ASSERT_EQ(::stat(c.written.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.group);
    if (!link.empty()) {
      EXPECT_EQ(fs::read_symlink(site).string(), link);
    }
    // No temporary file is left, beside the link or beside the file.
    for (const char* d : {"sites", "elsewhere"}) {
      // Both folders are searched by name pattern, since the cases leave different sets of
      // ordinary files behind.
      for (const auto& e : fs::directory_iterator(path(d))) {
        EXPECT_FALSE(isTemporaryFileName(e.path().filename().string())) << e.path();
      }
    }
  }
}

TEST_F(FilesTest, RewriteFileFailureKeepsTheOldFile) {
  const std::string p = path("shop.conf");
  const std::string real = path("real.conf");
  {
    // The disk taking no more: here a file size limit, which holds for root too.
    put(real, "old");
    // Link and file share the test's directory, so the temporary file named in the error is in
    // that same directory.
    ASSERT_EQ(::symlink("real.conf", p.c_str()), 0);
    const Status s =
        test::withFileSizeLimit(4, [&] { return rewriteFile(p, "longer than four bytes"); });
    EXPECT_EQ(masked(errorText(s)), "write " + temporary() + ": File too large");
    EXPECT_EQ(contents(real), "old");
    EXPECT_TRUE(fs::is_symlink(p));
    // The extra parentheses keep the comma in the braces from being read by the macro as an
    // argument separator.
    EXPECT_EQ(entries(), (std::vector<std::string>{"real.conf", "shop.conf"}));
  }
  // Links in a circle.
  fs::remove(p);
  // shop.conf leads to loop-b and loop-b back to shop.conf. The walk has to give up, and the error
  // names the path the caller gave, not the link where it stopped.
  ASSERT_EQ(::symlink("loop-b", p.c_str()), 0);
  ASSERT_EQ(::symlink("shop.conf", path("loop-b").c_str()), 0);
  EXPECT_EQ(errorText(rewriteFile(p, "x")), "open " + p + ": Too many levels of symbolic links");
  // A directory where the file should be.
  fs::remove(p);
  fs::create_directories(p + "/inside");
  EXPECT_EQ(masked(errorText(rewriteFile(p, "x"))),
            "rename " + temporary() + " " + p + ": Is a directory");
  // real.conf and loop-b are left from the steps above, so the list proves only that no temporary
  // file was added.
  EXPECT_EQ(entries(), (std::vector<std::string>{"loop-b", "real.conf", "shop.conf"}));
}

// Links are followed only where no account but root (or the daemon's own) can change them:
// every folder walked, before and after a link, controlled; otherwise nothing is written. The
// folders here are made by root and handed to another account (uid 1234) or opened to others.
TEST_F(FilesTest, LinksAreFollowedOnlyThroughFoldersNoOtherAccountCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing folders to another account needs root";
  constexpr uid_t kOther = 1234;
  struct Case {
    std::string name;
    std::function<void()> arrange;  // makes path("sites/shop.conf") and what it leads to
    std::function<Status()> act;
    std::string written;  // the file that gets the new content; "" when refused
    std::string refusal;  // the error, after "follow "
  };
  const std::string site = path("sites/shop.conf");
  // The mode is set with chmod because the umask would cut a requested 0777 down to 0755. Nested
  // folders are made parent first, so that each gets its own mode and owner.
  auto folder = [&](const std::string& name, mode_t mode, uid_t owner = 0) {
    fs::create_directories(path(name));
    ASSERT_EQ(::chmod(path(name).c_str(), mode), 0);
    ASSERT_EQ(::chown(path(name).c_str(), owner, 0), 0);
  };
  auto link = [&](const std::string& target, const std::string& at, uid_t owner = 0) {
    ASSERT_EQ(::symlink(target.c_str(), path(at).c_str()), 0);
    // lchown changes the owner of the link itself, where chown would follow it and change the
    // target.
    ASSERT_EQ(::lchown(path(at).c_str(), owner, 0), 0);
  };
  auto rewrite = [&] { return rewriteFile(site, "new"); };
  const std::string rule = "; a link is followed only through folders no other account can change";
  const Case cases[] = {
      {"root's folders all the way: the chain is followed",
       [&] {
         // The chain goes from sites/shop.conf by a relative link to kept/middle, and from there
         // by an absolute one to kept/shop.conf. Both folders belong to root and neither is
         // writable by others.
         folder("sites", 0755);
         folder("kept", 0750);
         put(path("kept/shop.conf"), "old");
         link("../kept/middle", "sites/shop.conf");
         link(path("kept/shop.conf"), "kept/middle");
       },
       rewrite, path("kept/shop.conf"), ""},
      {"no link: a folder others can write is no reason to refuse", [&] { folder("sites", 0777); },
       rewrite, site, ""},
      {"a shared folder with the sticky bit, root's link in it",
       [&] {
         // With the sticky bit others may add entries to the folder but can't remove or rename
         // root's link, so the link counts as controlled.
         folder("sites", 01777);
         folder("kept", 0755);
         link(path("kept/shop.conf"), "sites/shop.conf");
       },
       rewrite, path("kept/shop.conf"), ""},
      {"the link's own folder belongs to another account",
       [&] {
         // The owner of a folder can replace the links in it, so root's ownership of the link
         // alone is not enough.
         folder("sites", 0755, kOther);
         folder("kept", 0700);
         put(path("kept/secret"), "root only");
         link(path("kept/secret"), "sites/shop.conf");
       },
       rewrite, "", site + ": " + path("sites") + " belongs to uid 1234" + rule},
      {"a folder on the way to the link can be written by others",
       [&] {
         // open/sites itself is in order, but whoever can write to its parent could rename it away
         // and put another folder in its place. The error therefore names the parent.
         folder("open", 0777);
         folder("open/sites", 0755);
         folder("kept", 0700);
         put(path("kept/secret"), "root only");
         link(path("kept/secret"), "open/sites/shop.conf");
       },
       [&] { return rewriteFile(path("open/sites/shop.conf"), "new"); }, "",
       path("open/sites/shop.conf") + ": " + path("open") +
           " can be written by group or others (mode 0777)" + rule},
      {"the chain's second link is in a group-writable folder",
       [&] {
         // The first link passes the check and the second fails, so the error starts with
         // shared/middle, the link at fault, rather than with the path the caller gave.
         folder("sites", 0755);
         folder("shared", 0775);
         folder("kept", 0700);
         put(path("kept/secret"), "root only");
         link(path("shared/middle"), "sites/shop.conf");
         link(path("kept/secret"), "shared/middle");
       },
       rewrite, "",
       path("shared/middle") + ": " + path("shared") +
           " can be written by group or others (mode 0775)" + rule},
      {"a dangling link into a folder of another account makes no file there",
       [&] {
         // Here the link's own folder is fine and the one it leads into is not: folders after a
         // link are checked too, even when the file does not exist yet.
         folder("sites", 0755);
         folder("theirs", 0755, kOther);
         link(path("theirs/made-by-root"), "sites/shop.conf");
       },
       rewrite, "", site + ": " + path("theirs") + " belongs to uid 1234" + rule},
      {"another account's link in a shared folder with the sticky bit",
       [&] {
         // The same sticky folder as in the accepted case above. Only the link's owner differs,
         // and that decides the outcome.
         folder("sites", 01777);
         folder("kept", 0700);
         put(path("kept/secret"), "root only");
         link(path("kept/secret"), "sites/shop.conf", kOther);
       },
       rewrite, "",
       site + ": " + site + " in the shared folder " + path("sites") + " belongs to uid 1234" +
           rule},
      {"replaceFile: a linked folder on the way, into another account's folder",
       [&] {
         // replaceFile does not follow a link at the last component, but it does follow linked
         // folders on the way there, and those fall under the same rule.
         folder("theirs", 0755, kOther);
         link(path("theirs"), "sites");
       },
       [&] { return replaceFile(site, "new"); }, "",
       path("sites") + ": " + path("theirs") + " belongs to uid 1234" + rule},
      {"replaceFile: a linked folder on the way, into root's folder",
       [&] {
         folder("kept", 0750);
         link(path("kept"), "sites");
       },
       [&] { return replaceFile(site, "new"); }, path("kept/shop.conf"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the same names with other owners and modes, so the whole directory is
    // emptied first.
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    c.arrange();
    // Empty when the case has no secret file, which skips the comparison after a refusal.
    const std::string secret = fs::exists(path("kept/secret")) ? contents(path("kept/secret")) : "";
    const Status s = c.act();
    if (c.written.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), "follow " + c.refusal);
      EXPECT_EQ(s.error().code(), ErrorCode::kPermission);
      if (!secret.empty()) {
        EXPECT_EQ(contents(path("kept/secret")), secret);
      }
      // The two names a refused call could have created in the other account's folder: one through
      // the dangling link, one through the linked folder.
      EXPECT_FALSE(fs::exists(path("theirs/made-by-root")));
      EXPECT_FALSE(fs::exists(path("theirs/shop.conf")));
    } else {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(contents(c.written), "new");
    }
    // Nothing is left beside any file.
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      EXPECT_FALSE(isTemporaryFileName(e.path().filename().string())) << e.path();
    }
  }
}

TEST_F(FilesTest, PrivateDirectoriesAndTrees) {
  auto made = makePrivateDirectory(dir_, ".tamrel-work-");
  ASSERT_TRUE(made) << made.error().message();
  auto other = makePrivateDirectory(dir_ + "/", ".tamrel-work-");
  ASSERT_TRUE(other);
  EXPECT_NE(*made, *other);
  EXPECT_EQ(masked(*made), path(".tamrel-work-XXXXXX"));
  EXPECT_EQ(modeOf(*made), 0700u);

  // The tree goes, a link inside it without its target.
  put(path("kept"), "x");
  put(*made + "/file", "x");
  fs::create_directories(*made + "/sub/deeper");
  // Deleting through this link would destroy a file outside the tree; "kept" is read back below to
  // show that only the link went.
  ASSERT_EQ(::symlink(path("kept").c_str(), (*made + "/sub/link").c_str()), 0);
  ASSERT_TRUE(removeTree(*made));
  EXPECT_FALSE(fs::exists(*made));
  EXPECT_EQ(contents(path("kept")), "x");
  EXPECT_TRUE(removeTree(*made));  // missing is fine

  // The parent is not created on demand, so a missing one is an error naming the full path that
  // was tried.
  EXPECT_EQ(masked(errorText(makePrivateDirectory(path("none"), "w-").error())),
            "mkdir " + path("none/w-XXXXXX") + ": No such file or directory");
}

TEST_F(FilesTest, PathThroughARegularFileFails) {
  put(path("file"), "x");
  const std::string p = path("file/inner");
  // Replacing and rewriting fail while opening the containing folder, so their errors name "file".
  // The calls below act on the whole path and name that.
  EXPECT_EQ(errorText(replaceFile(p, "x")), "open " + path("file") + ": Not a directory");
  EXPECT_EQ(errorText(rewriteFile(p, "x")), "open " + path("file") + ": Not a directory");
  EXPECT_EQ(errorText(removeFile(p)), "remove " + p + ": Not a directory");
  EXPECT_EQ(errorText(changeMode(p, 0600)), "chmod " + p + ": Not a directory");
  EXPECT_EQ(errorText(renameFile(path("file"), p)),
            "rename " + path("file") + " " + p + ": Not a directory");
}

TEST_F(FilesTest, ReadRemoveRenameChangeMode) {
  const std::string a = path("a");
  const std::string b = path("b");
  std::string big(200000, 'z');
  // A read that treated the data as a C string would stop after 12345 bytes instead of returning
  // all 200000.
  big[12345] = '\0';
  put(a, big);
  auto read = readFile(a);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, big);

  EXPECT_EQ(readFile(path("missing")).error().message(),
            "open " + path("missing") + ": No such file or directory");
  // Opening a directory for reading succeeds on Linux and only the read fails, which is why the
  // error begins with "read" and not "open".
  EXPECT_EQ(readFile(dir_).error().message(), "read " + dir_ + ": Is a directory");

  ASSERT_TRUE(changeMode(a, 0600));
  EXPECT_EQ(modeOf(a), 0600u);
  ASSERT_TRUE(renameFile(a, b));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(contents(b), big);
  ASSERT_TRUE(removeFile(b));
  EXPECT_FALSE(fs::exists(b));
  // Unlike removeTree, removeFile reports a missing path as an error.
  EXPECT_EQ(errorText(removeFile(b)), "remove " + b + ": No such file or directory");
}

// Callers tell "nothing there yet" from "there but unreadable" by the error's code alone.
TEST_F(FilesTest, ReadFailuresCarryTheirKind) {
  put(path("plain"), "x");
  fs::create_symlink(path("nowhere"), path("dangling"));
  struct Case {
    std::string path;
    ErrorCode want;
  };
  const Case cases[] = {
      {path("missing"), ErrorCode::kNotFound},
      {path("no-dir/file"), ErrorCode::kNotFound},
      {path("plain/file"), ErrorCode::kNotFound},  // a file where a folder should be
      {path("bad") + std::string(1, '\0') + "name", ErrorCode::kNotFound},
      {path("dangling"), ErrorCode::kOther},  // a link to nothing is still there
      {dir_, ErrorCode::kOther},
  };
  for (const Case& c : cases) {
    auto read = readFile(c.path);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().code(), c.want) << c.path;
    // Wrapping adds text in front but must pass the code on, or callers higher up could no longer
    // tell the two kinds apart.
    EXPECT_EQ(Error::wrap("load: ", read.error()).code(), c.want) << c.path;
  }
}

// A sweep tells its leftovers by name and by what the entry itself is: a link is never taken
// for what it leads to.
TEST_F(FilesTest, ListDirectoryGivesNamesAndTypesWithoutFollowingLinks) {
  put(path("b.conf"), "x");
  ASSERT_TRUE(fs::create_directory(path("a-dir")));
  put(path("a-dir/inside"), "x");
  fs::create_symlink(path("b.conf"), path("c-link-to-file"));
  fs::create_symlink(path("a-dir"), path("d-link-to-dir"));
  fs::create_symlink(path("nowhere"), path("e-dangling"));
  ASSERT_EQ(::mkfifo(path("f-fifo").c_str(), 0600), 0);
  auto listed = listDirectory(dir_);
  ASSERT_TRUE(listed) << listed.error().message();
  // The entries were not created in this order, so the comparison also requires the list to come
  // back sorted by name.
  EXPECT_EQ(*listed, (std::vector<DirectoryEntry>{{"a-dir", EntryKind::kDirectory},
                                                  {"b.conf", EntryKind::kFile},
                                                  {"c-link-to-file", EntryKind::kLink},
                                                  {"d-link-to-dir", EntryKind::kLink},
                                                  {"e-dangling", EntryKind::kLink},
                                                  {"f-fifo", EntryKind::kOther}}));
  // A link at the directory's own name is followed; an empty directory lists nothing.
  auto throughLink = listDirectory(path("d-link-to-dir"));
  ASSERT_TRUE(throughLink);
  EXPECT_EQ(*throughLink, (std::vector<DirectoryEntry>{{"inside", EntryKind::kFile}}));
  ASSERT_TRUE(fs::create_directory(path("empty")));
  EXPECT_EQ(listDirectory(path("empty")).value(), std::vector<DirectoryEntry>{});

  struct Case {
    std::string dir;
    std::string shown;
    std::string reason;
    ErrorCode code;
  };
  const Case failures[] = {
      {path("missing"), path("missing"), "No such file or directory", ErrorCode::kNotFound},
      {path("b.conf"), path("b.conf"), "Not a directory", ErrorCode::kNotFound},
      {path("e-dangling"), path("e-dangling"), "No such file or directory", ErrorCode::kNotFound},
      {path("cut") + std::string("\0", 1), path("cut") + "\\0", "path contains a NUL byte",
       ErrorCode::kNotFound},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.shown);
    auto failed = listDirectory(c.dir);
    ASSERT_FALSE(failed);
    // The message has the operation and the path in front, with a NUL byte shown as \0, while the
    // cause holds the bare reason.
    EXPECT_EQ(failed.error().message(), "list " + c.shown + ": " + c.reason);
    EXPECT_EQ(failed.error().code(), c.code);
    ASSERT_NE(failed.error().cause(), nullptr);
    EXPECT_EQ(failed.error().cause()->message(), c.reason);
  }
}

TEST_F(FilesTest, FileExistsAndIsDirectory) {
  put(path("file"), "x");
  ASSERT_EQ(::symlink(path("file").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::symlink(path("missing").c_str(), path("broken").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.c_str(), path("dirlink").c_str()), 0);
  struct Case {
    std::string path;
    bool file;
    bool directory;  // isDirectory: the path itself, a link not followed
  };
  // fileExists follows links and accepts only what is a file at the end: "link" counts, "broken"
  // and directories don't. isDirectory looks at the entry itself, so "dirlink" is no directory to
  // it.
  const Case cases[] = {
      {path("file"), true, false},
      {path("link"), true, false},
      {path("broken"), false, false},
      {dir_, false, true},
      {path("dirlink"), false, false},
      {path("none"), false, false},
      {"", false, false},
      // The name must not be cut at the NUL and find "file" (or the folder).
      {path(std::string("file\0x", 6)), false, false},
      {dir_ + std::string("\0x", 2), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileExists(c.path), c.file) << c.path;
    EXPECT_EQ(isDirectory(c.path), c.directory) << c.path;
  }
}

TEST_F(FilesTest, PathWithNulFailsEveryOperation) {
  // Cut at the NUL, the path would name the existing directory "cut".
  const std::string p = path("cut") + std::string("\0/x", 3);
  const std::string shown = path("cut") + "\\0/x";
  ASSERT_TRUE(fs::create_directory(path("cut")));
  const std::string suffix = ": path contains a NUL byte";

  EXPECT_EQ(errorText(makeDirectories(p)), "mkdir " + shown + suffix);
  EXPECT_EQ(errorText(replaceFile(p, "x")), "open " + shown + suffix);
  EXPECT_EQ(errorText(rewriteFile(p, "x")), "open " + shown + suffix);
  EXPECT_EQ(readFile(p).error().message(), "open " + shown + suffix);
  EXPECT_EQ(errorText(removeFile(p)), "remove " + shown + suffix);
  EXPECT_EQ(errorText(changeMode(p, 0600)), "chmod " + shown + suffix);
  // A rename is refused when either of its two paths holds a NUL, and the error shows both paths.
  EXPECT_EQ(errorText(renameFile(path("cut"), p)), "rename " + path("cut") + " " + shown + suffix);
  EXPECT_EQ(errorText(renameFile(p, path("other"))),
            "rename " + shown + " " + path("other") + suffix);

  EXPECT_TRUE(fs::is_directory(path("cut")));
  // 0755 is the mode from its creation. Had changeMode acted on the shortened path it would be
  // 0600, and a file made inside would show in the next check.
  EXPECT_EQ(modeOf(path("cut")), 0755u);
  EXPECT_TRUE(fs::is_empty(path("cut")));
}

}  // namespace
}  // namespace ingress
