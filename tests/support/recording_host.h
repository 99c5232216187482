// Test helper: a Host that records what the code under test asks of the machine, answers with
// scripted results and keeps what is written through it in memory, on a clock that moves only
// when the test says. Nothing reaches the machine: no program runs, no file is touched, no
// time passes, nothing is logged.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/host.h"
#include "support/fake_clock.h"

namespace ingress::test {

class RecordingHost final : public Host {
 public:
  HostCommandRun runProgram(std::string_view program, const std::vector<std::string>& args,
                            ChildLifetime lifetime) override;
  // Every program run and file change so far, in order, one line each (modes in octal):
  //   "run <program> <arg> <arg>..."     "mkdir <path> 0750"       "rewrite <path> 0640"
  //   "replace <path> 0640 keep|drop"    "remove <path>"           "rename <from> <to>"
  //   "chmod <path> 0600"                "mkdtemp <dir>/<prefix>"  "rmtree <path>"
  //   "link <from> <to>"                 "sync <path>"
  // Questions (readFile, fileExists, isDirectory, entryKind, listDirectory) are answered, not
  // recorded.
  std::vector<std::string> calls() const;
  // The "run ..." lines alone.
  std::vector<std::string> runs() const;
  // The "run ..." lines of the programs asked to end with the daemon (ChildLifetime).
  std::vector<std::string> runsEndingWithDaemon() const;

  // The next run of `program` gives `result`; a run with nothing scripted succeeds (exit 0, no
  // output).
  void scriptRun(std::string_view program, HostCommandRun result);
  // Every later file operation whose line starts with `prefix` fails with `error` (and
  // changes nothing); "list <dir>" fails listDirectory(dir) alike.
  void failCalls(std::string_view prefix, Error error);

  // The memory picture that the questions read. Writes, replacements, removals and renames of
  // known files change it; mkdir and makePrivateDirectory add directories, rmtree removes
  // what is below. A directory exists when it was added or holds something. A link is listed
  // as a link and only removeFile and renames act on it; fileIdentity and resolvePath follow
  // it to `target` (a path of the picture, absolute), and a link without one leads nowhere.
  // Adding a file or link where one is replaces it.
  void addFile(std::string_view path, std::string_view content = "");
  void addDirectory(std::string_view path);
  void addLink(std::string_view path, std::string_view target = "");
  // fileLockHeld(path) answers `held` from now on.
  void holdLock(std::string_view path, bool held = true);
  // unitStartTime answers `started` from now on (at first: no service manager).
  void setUnitStartTime(Timestamp started);
  // What is at `path` in the picture; nullopt when no file is there.
  std::optional<std::string> file(std::string_view path) const;

  // makePrivateDirectory's answer: `dir`/`prefix` followed by this in place of random letters.
  static constexpr std::string_view kPrivateSuffix = "XXXXXX";

  Result<std::string> readFile(std::string_view path) override;
  Status makeDirectories(std::string_view path, mode_t mode) override;
  Status rewriteFile(std::string_view path, std::string_view data, mode_t mode) override;
  Status replaceFile(std::string_view path, std::string_view data, mode_t mode,
                     PriorMode prior) override;
  Status removeFile(std::string_view path) override;
  Status renameFile(std::string_view from, std::string_view to) override;
  Status changeMode(std::string_view path, mode_t mode) override;
  Status linkFile(std::string_view from, std::string_view to) override;
  Status syncFile(std::string_view path) override;
  Result<std::string> makePrivateDirectory(std::string_view dir, std::string_view prefix) override;
  Status removeTree(std::string_view path) override;
  bool fileExists(std::string_view path) override;
  bool isDirectory(std::string_view path) override;
  EntryKind entryKind(std::string_view path) override;
  // The folders makePrivateDirectory made (and removeTree has not removed).
  bool isPrivateDirectory(std::string_view path) override;
  // Sorted by name, as the real listing.
  Result<std::vector<DirectoryEntry>> listDirectory(std::string_view dir) override;
  // Every write of a file (addFile, rewrite, replace) gives it a new inode; its size is its
  // content's and its modification time the clock's calendar time then. Links are followed
  // (more than 40 in a row fail as a loop does); errors read as the machine's.
  Result<FileIdentity> fileIdentity(std::string_view path) override;
  Result<std::string> resolvePath(std::string_view path) override;
  bool fileLockHeld(std::string_view path) override;
  Result<Timestamp> unitStartTime(std::string_view unit) override;
  // Starts at FakeClock::fixedNow(); the test moves it.
  FakeClock& clock() override { return clock_; }

 private:
  // Records `line` and returns the scripted failure it meets, if any. Caller holds mu_.
  Status recordLocked(std::string line);
  // Puts `content` at `path` as a newly written file. Caller holds mu_.
  void writeLocked(std::string_view path, std::string content);
  // True when `path` is a directory of the picture. Caller holds mu_.
  bool directoryLocked(std::string_view path) const;
  // The file or directory `path` leads to, links followed; errors as stat's, with `op`.
  // Caller holds mu_.
  Result<std::string> followLocked(std::string_view op, std::string_view path) const;

  struct StoredFile {
    std::string content;
    std::uint64_t inode = 0;
    Timestamp modified;
  };

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> runsEndingWithDaemon_;
  std::map<std::string, std::vector<HostCommandRun>, std::less<>> scriptedRuns_;
  std::vector<std::pair<std::string, Error>> failures_;
  std::map<std::string, StoredFile, std::less<>> files_;
  std::set<std::string, std::less<>> directories_;
  std::map<std::string, std::string, std::less<>> links_;  // path -> target ("" for none)
  std::set<std::string, std::less<>> privateDirectories_;
  std::set<std::string, std::less<>> heldLocks_;
  std::optional<Timestamp> unitStarted_;
  std::uint64_t nextInode_ = 1;
  FakeClock clock_;
};

}  // namespace ingress::test
