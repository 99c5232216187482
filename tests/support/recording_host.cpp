/*
 * Plays a host in memory: files, directories and links are entries in containers, and calls that
 * would change a real host are noted as lines of text for tests to compare. Such a call, program
 * runs aside, first goes through recordLocked, which may answer with a failure the test asked for,
 * and alters the picture only after that succeeded. Reading a file, its identity or a resolved
 * path goes through followLocked. One mutex guards all of this state, and the functions ending in
 * Locked rely on their caller holding it.
 */
#include "support/recording_host.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "core/paths.h"

namespace ingress::test {
namespace {

std::string octal(mode_t mode) {
  char text[16];
  // At least four digits, so 0644 reads "0644" and 0 reads "0000" in the recorded calls.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

std::string line(std::string_view op, std::string_view path) {
  return std::string(op) + " " + std::string(path);
}

// Where `path` lies below the directory `dir` (clean): the rest of it, or nullopt when it
// does not.
std::optional<std::string_view> restBelow(std::string_view path, std::string_view dir) {
  // `skip` counts the directory and its slash. For "/srv" it is 5: "/srv/a/b" gives "a/b", while
  // "/srv" itself and "/srvx/a" give nothing. The root already ends in its slash, so there it is
  // 1.
  const std::size_t skip = dir == "/" ? 1 : dir.size() + 1;
  if (path.size() <= skip || !path.starts_with(dir) || path[skip - 1] != '/') return std::nullopt;
  return path.substr(skip);
}

bool below(std::string_view path, std::string_view dir) { return restBelow(path, dir).has_value(); }

// Erases the keys of `m` that lie below `dir`.
template <class Container>
void eraseBelow(Container& m, std::string_view dir) {
  std::erase_if(m, [dir](const auto& entry) {
    // Maps hold pairs and sets hold bare paths; the entry's type selects which one is compared.
    if constexpr (requires { entry.first; }) {
      return below(entry.first, dir);
    } else {
      return below(entry, dir);
    }
  });
}

}  // namespace

std::vector<std::string> RecordingHost::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> RecordingHost::runs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const std::string& call : calls_) {
    if (call.starts_with("run ")) out.push_back(call);
  }
  return out;
}

std::vector<std::string> RecordingHost::runsEndingWithDaemon() const {
  std::lock_guard lock(mu_);
  return runsEndingWithDaemon_;
}

void RecordingHost::scriptRun(std::string_view program, HostCommandRun result) {
  std::lock_guard lock(mu_);
  scriptedRuns_[std::string(program)].push_back(std::move(result));
}

void RecordingHost::failCalls(std::string_view prefix, Error error) {
  std::lock_guard lock(mu_);
  failures_.emplace_back(std::string(prefix), std::move(error));
}

void RecordingHost::addFile(std::string_view path, std::string_view content) {
  std::lock_guard lock(mu_);
  // A file takes the place of a link at the same path, as addLink does the other way round. With
  // both present, followLocked would find the file while removeFile would take the link.
  links_.erase(std::string(path));
  writeLocked(path, std::string(content));
}

void RecordingHost::writeLocked(std::string_view path, std::string content) {
  // Every write takes a new inode number, so fileIdentity tells two writes apart even when content
  // and clock time are equal.
  files_[std::string(path)] = StoredFile{std::move(content), nextInode_++, clock_.now()};
}

void RecordingHost::addDirectory(std::string_view path) {
  std::lock_guard lock(mu_);
  directories_.emplace(path);
}

void RecordingHost::addLink(std::string_view path, std::string_view target) {
  std::lock_guard lock(mu_);
  files_.erase(std::string(path));
  links_[std::string(path)] = std::string(target);
}

void RecordingHost::holdLock(std::string_view path, bool held) {
  std::lock_guard lock(mu_);
  if (held) {
    heldLocks_.emplace(path);
  } else {
    heldLocks_.erase(std::string(path));
  }
}

std::optional<std::string> RecordingHost::file(std::string_view path) const {
  std::lock_guard lock(mu_);
  const auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second.content;
}

Status RecordingHost::recordLocked(std::string text) {
  // The first matching prefix in the order of the failCalls calls decides, and a match does not
  // use it up, so repeated calls keep failing. Prefixes are compared with the whole text: "remove
  // /a" also stops "remove /ab". A failed call is recorded too.
  for (const auto& [prefix, error] : failures_) {
    if (text.starts_with(prefix)) {
      calls_.push_back(std::move(text));
      return fail(error);
    }
  }
  calls_.push_back(std::move(text));
  return {};
}

HostCommandRun RecordingHost::runProgram(std::string_view program,
                                         const std::vector<std::string>& args,
                                         ChildLifetime lifetime) {
  std::lock_guard lock(mu_);
  std::string text = line("run", program);
  for (const std::string& arg : args) text += " " + arg;
  if (lifetime == ChildLifetime::kEndsWithDaemon) runsEndingWithDaemon_.push_back(text);
  // Runs bypass recordLocked, so failCalls does not affect them; their outcome comes from
  // scriptRun.
  calls_.push_back(std::move(text));
  const auto it = scriptedRuns_.find(program);
  // Scripted results are used up in order, one for each run of exactly this program name. After
  // two scripted results the third run exits with 0, as does a program without a script.
  if (it == scriptedRuns_.end() || it->second.empty()) return {.exitStatus = 0};
  HostCommandRun result = std::move(it->second.front());
  it->second.erase(it->second.begin());
  return result;
}

Result<std::string> RecordingHost::readFile(std::string_view path) {
  std::lock_guard lock(mu_);
  // Reading is not recorded and failCalls does not reach it. followLocked yields only a file or a
  // directory, so a path missing from files_ below must be a directory.
  Result<std::string> followed = followLocked("open", path);
  if (!followed) return fail(followed.error());
  const auto file = files_.find(*followed);
  if (file == files_.end()) {
    return fail(Error(line("read", path) + ": " + systemReason(EISDIR)));
  }
  return file->second.content;
}

Status RecordingHost::makeDirectories(std::string_view path, mode_t mode) {
  std::lock_guard lock(mu_);
  Status s = recordLocked(line("mkdir", path) + " " + octal(mode));
  // Parents are not added along with the path. After "/a/b", listing "/a" works because something
  // lies below it, but isDirectory("/a") is true only if "/a" was added itself.
  if (s) directories_.emplace(path);
  return s;
}

Status RecordingHost::rewriteFile(std::string_view path, std::string_view data, mode_t mode) {
  std::lock_guard lock(mu_);
  Status s = recordLocked(line("rewrite", path) + " " + octal(mode));
  if (s) writeLocked(path, std::string(data));
  return s;
}

Status RecordingHost::replaceFile(std::string_view path, std::string_view data, mode_t mode,
                                  PriorMode prior) {
  std::lock_guard lock(mu_);
  Status s = recordLocked(line("replace", path) + " " + octal(mode) +
                          (prior == PriorMode::kKeep ? " keep" : " drop"));
  if (s) {
    // The new file replaces a link itself; the link's target keeps its content.
    links_.erase(std::string(path));
    writeLocked(path, std::string(data));
  }
  return s;
}

Status RecordingHost::removeFile(std::string_view path) {
  std::lock_guard lock(mu_);
  if (Status s = recordLocked(line("remove", path)); !s) return s;
  // A link goes by itself, and what it points to stays.
  if (auto link = links_.find(path); link != links_.end()) {
    links_.erase(link);
    return {};
  }
  const auto it = files_.find(path);
  // As removeFile reports a missing path.
  if (it == files_.end()) {
    return fail(Error(line("remove", path) + ": " + systemReason(ENOENT), ErrorCode::kNotFound));
  }
  files_.erase(it);
  return {};
}

Status RecordingHost::renameFile(std::string_view from, std::string_view to) {
  std::lock_guard lock(mu_);
  if (Status s = recordLocked(line("rename", from) + " " + std::string(to)); !s) return s;
  if (auto it = files_.find(from); it != files_.end()) {
    // The content leaves the map before the destination is written, so renaming a path to itself
    // keeps the file. Inode and time move along, and fileIdentity at the new path matches the old
    // one.
    StoredFile moved = std::move(it->second);
    files_.erase(it);
    links_.erase(std::string(to));
    files_[std::string(to)] = std::move(moved);
  } else if (auto link = links_.find(from); link != links_.end()) {
    std::string target = std::move(link->second);
    links_.erase(link);
    files_.erase(std::string(to));
    links_[std::string(to)] = std::move(target);
  }
  return {};
}

Status RecordingHost::changeMode(std::string_view path, mode_t mode) {
  std::lock_guard lock(mu_);
  // Modes live only in the recorded text; no entry stores one.
  return recordLocked(line("chmod", path) + " " + octal(mode));
}

Status RecordingHost::linkFile(std::string_view from, std::string_view to) {
  std::lock_guard lock(mu_);
  if (Status s = recordLocked(line("link", from) + " " + std::string(to)); !s) return s;
  const auto it = files_.find(from);
  // As linkFile reports a missing file.
  if (it == files_.end()) {
    return fail(Error(line("link", from) + " " + std::string(to) + ": " + systemReason(ENOENT),
                      ErrorCode::kNotFound));
  }
  // The copy includes the inode number, so both names report one identity. A later write through
  // either name renews that entry alone, and the other keeps the earlier content.
  files_[std::string(to)] = it->second;
  return {};
}

Status RecordingHost::syncFile(std::string_view path) {
  std::lock_guard lock(mu_);
  return recordLocked(line("sync", path));
}

Result<std::string> RecordingHost::makePrivateDirectory(std::string_view dir,
                                                        std::string_view prefix) {
  std::lock_guard lock(mu_);
  const std::string base = pathJoin(dir, prefix);
  if (Status s = recordLocked(line("mkdtemp", base)); !s) return fail(s.error());
  // The suffix is fixed where a real host would pick a random one, so tests can know the path
  // beforehand, as opensslWorkDir does. The same folder and prefix give the same path again.
  std::string path = base + std::string(kPrivateSuffix);
  directories_.insert(path);
  privateDirectories_.insert(path);
  return path;
}

Status RecordingHost::removeTree(std::string_view path) {
  std::lock_guard lock(mu_);
  if (Status s = recordLocked(line("rmtree", path)); !s) return s;
  // A tree that is not there is no error: nothing matches and the call still succeeds.
  if (auto it = directories_.find(path); it != directories_.end()) directories_.erase(it);
  eraseBelow(files_, path);
  eraseBelow(directories_, path);
  eraseBelow(links_, path);
  privateDirectories_.erase(std::string(path));
  eraseBelow(privateDirectories_, path);
  return {};
}

bool RecordingHost::fileExists(std::string_view path) {
  std::lock_guard lock(mu_);
  return files_.contains(path);
}

bool RecordingHost::isDirectory(std::string_view path) {
  std::lock_guard lock(mu_);
  return directories_.contains(path);
}

EntryKind RecordingHost::entryKind(std::string_view path) {
  std::lock_guard lock(mu_);
  // Links are not followed here, and a directory counts only when it was added, not for what lies
  // below it.
  if (files_.contains(path)) return EntryKind::kFile;
  if (links_.contains(path)) return EntryKind::kLink;
  if (directories_.contains(path)) return EntryKind::kDirectory;
  return EntryKind::kNone;
}

bool RecordingHost::isPrivateDirectory(std::string_view path) {
  std::lock_guard lock(mu_);
  return privateDirectories_.contains(path);
}

Result<std::vector<DirectoryEntry>> RecordingHost::listDirectory(std::string_view dir) {
  std::lock_guard lock(mu_);
  const std::string listed = line("list", dir);
  // failCalls works on listings as it does in recordLocked, but the listing itself is not added to
  // calls_.
  for (const auto& [prefix, error] : failures_) {
    if (listed.starts_with(prefix)) return fail(error);
  }
  // restBelow needs the directory without a trailing slash: given "/srv/" it would miss "/srv/a".
  const std::string clean = pathClean(dir);
  // What lies deeper is in a directory of the picture's, whether added or not.
  std::map<std::string, EntryKind, std::less<>> entries;
  // An added directory with nothing in it gives an empty list; one neither added nor holding
  // anything is reported missing.
  bool exists = directories_.contains(clean);
  auto add = [&](const std::string& path, EntryKind type) {
    const std::optional<std::string_view> rest = restBelow(path, clean);
    if (!rest) return;
    exists = true;
    // Only the first component is listed: for "/srv", the file "/srv/c" gives "c" as a file, and
    // "/srv/a/b" gives "a" as a directory. The map merges repeated names and sorts them.
    const std::size_t slash = rest->find('/');
    if (slash == std::string_view::npos) {
      entries[std::string(*rest)] = type;
    } else {
      entries[std::string(rest->substr(0, slash))] = EntryKind::kDirectory;
    }
  };
  for (const auto& [path, content] : files_) add(path, EntryKind::kFile);
  for (const std::string& path : directories_) add(path, EntryKind::kDirectory);
  for (const auto& [path, target] : links_) add(path, EntryKind::kLink);
  if (!exists) {
    // As listDirectory reports a missing directory.
    return fail(Error::wrap(listed + ": ", Error(systemReason(ENOENT), ErrorCode::kNotFound)));
  }
  std::vector<DirectoryEntry> out;
  for (const auto& [name, type] : entries) out.push_back({name, type});
  return out;
}

bool RecordingHost::directoryLocked(std::string_view path) const {
  if (directories_.contains(path)) return true;
  // What lies deeper is in a directory of the picture's, whether added or not.
  const auto below = [path](const std::string& p) { return restBelow(p, path).has_value(); };
  return std::ranges::any_of(files_, [&](const auto& f) { return below(f.first); }) ||
         std::ranges::any_of(directories_, below) ||
         std::ranges::any_of(links_, [&](const auto& l) { return below(l.first); });
}

Result<std::string> RecordingHost::followLocked(std::string_view op, std::string_view path) const {
  constexpr int kMostLinks = 40;
  std::string at(path);
  // The path itself is looked up at hop 0, so a chain of 40 links still resolves and one of 41
  // fails. Links that point at each other end the same way, with ELOOP.
  for (int hops = 0; hops <= kMostLinks; ++hops) {
    if (files_.contains(at) || directoryLocked(at)) return at;
    const auto link = links_.find(at);
    // A link whose target does not exist ends here as well, and the error names the path first
    // asked for.
    if (link == links_.end() || link->second.empty()) {
      return fail(Error(line(op, path) + ": " + systemReason(ENOENT), ErrorCode::kNotFound));
    }
    // The target replaces the whole path as it stands. It is not joined to the link's folder, so
    // tests should give absolute targets.
    at = link->second;
  }
  return fail(Error(line(op, path) + ": " + systemReason(ELOOP)));
}

Result<FileIdentity> RecordingHost::fileIdentity(std::string_view path) {
  std::lock_guard lock(mu_);
  Result<std::string> followed = followLocked("stat", path);
  if (!followed) return fail(followed.error());
  const auto file = files_.find(*followed);
  if (file == files_.end()) return FileIdentity{.device = 1};  // a directory
  const StoredFile& f = file->second;
  // Everything is on device 1, so two files are the same when their inodes agree, as after
  // linkFile.
  return FileIdentity{.device = 1,
                      .inode = static_cast<ino_t>(f.inode),
                      .size = static_cast<off_t>(f.content.size()),
                      .modified = {.tv_sec = f.modified.seconds, .tv_nsec = f.modified.nanos},
                      .regular = true};
}

Result<std::string> RecordingHost::resolvePath(std::string_view path) {
  std::lock_guard lock(mu_);
  return followLocked("resolve", path);
}

void RecordingHost::setUnitStartTime(Timestamp started) {
  std::lock_guard lock(mu_);
  unitStarted_ = started;
}

Result<Timestamp> RecordingHost::unitStartTime(std::string_view) {
  std::lock_guard lock(mu_);
  // Until setUnitStartTime is called, the question fails; after that, every unit name gets the
  // same time.
  if (!unitStarted_) return fail("service manager: No such file or directory");
  return *unitStarted_;
}

bool RecordingHost::fileLockHeld(std::string_view path) {
  std::lock_guard lock(mu_);
  // The answer depends on what holdLock set for exactly this path, not on any real lock.
  return heldLocks_.contains(path);
}

}  // namespace ingress::test
