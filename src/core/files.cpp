#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/log_text.h"
#include "core/owned_fd.h"

namespace ingress {
namespace {

// The path as error messages show it: a NUL byte as the two characters "\0".
std::string shown(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\0')
      out.append("\\0");
    else
      out.push_back(c);
  }
  return out;
}

ErrorCode codeOf(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return ErrorCode::kNotFound;
    case EACCES:
    case EPERM: return ErrorCode::kPermission;
    default: return ErrorCode::kOther;
  }
}

std::unexpected<Error> failure(std::string_view op, std::string_view path, int err,
                               std::optional<ErrorCode> code = std::nullopt) {
  return fail(Error(std::string(op) + " " + shown(path) + ": " + systemReason(err),
                    code.value_or(codeOf(err))));
}

std::unexpected<Error> nulFailure(std::string_view op, std::string_view path,
                                  ErrorCode code = ErrorCode::kOther) {
  return fail(Error(std::string(op) + " " + shown(path) + ": path contains a NUL byte", code));
}

bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

constexpr int kUniqueNameAttempts = 100;
// As many links in a row as the kernel itself follows.
constexpr int kMaxLinks = 40;

int openRetrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int openAtRetrying(int dir, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// 0 on success, else the errno of the failed write.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// writeAll for each part in turn, many parts to a system call.
int writeAll(int fd, std::span<const std::string_view> parts) {
  constexpr std::size_t kMaxParts = IOV_MAX;
  std::vector<iovec> batch;
  batch.reserve(std::min(parts.size(), kMaxParts));
  while (!parts.empty()) {
    batch.clear();
    std::size_t bytes = 0;
    for (std::string_view part : parts.first(std::min(parts.size(), kMaxParts))) {
      batch.push_back({const_cast<char*>(part.data()), part.size()});
      bytes += part.size();
    }
    const ssize_t n = ::writev(fd, batch.data(), static_cast<int>(batch.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (static_cast<std::size_t>(n) == bytes) {
      parts = parts.subspan(batch.size());
      continue;
    }
    // Written short (a signal, a file size limit): the part it stopped in is finished alone,
    // so that the limit's error comes from the next write.
    std::size_t left = static_cast<std::size_t>(n);
    while (left >= parts.front().size()) {
      left -= parts.front().size();
      parts = parts.subspan(1);
    }
    if (int err = writeAll(fd, parts.front().substr(left)); err != 0) return err;
    parts = parts.subspan(1);
  }
  return 0;
}

std::string octalMode(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A name within a folder that a walk reached: the folder's descriptor (opened without
// following a link) and the folder as the walk spelled it, for messages.
struct Place {
  OwnedFD dir;
  std::string folder;  // "" for the working directory, else ending in "/"
  std::string name;

  std::string pathOf(std::string_view leaf) const { return folder + std::string(leaf); }
  // The folder alone, as a message shows it.
  std::string shownFolder() const {
    if (folder.empty()) return ".";
    return folder.size() > 1 && folder.ends_with('/') ? folder.substr(0, folder.size() - 1)
                                                      : folder;
  }
};

bool controlledBy(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Why another account could change what the entry `entry` (owned by `entryOwner`) of the
// folder `folder` (with `folderStat`) is, or nothing when none can.
std::optional<std::string> openToOthers(const struct stat& folderStat, const std::string& folder,
                                        uid_t entryOwner, const std::string& entry) {
  if (!controlledBy(folderStat.st_uid)) {
    return folder + " belongs to uid " + std::to_string(folderStat.st_uid);
  }
  if ((folderStat.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
  // With the sticky bit, only an entry's owner (or the folder's) may rename or remove it.
  if ((folderStat.st_mode & S_ISVTX) != 0) {
    if (controlledBy(entryOwner)) return std::nullopt;
    return entry + " in the shared folder " + folder + " belongs to uid " +
           std::to_string(entryOwner);
  }
  return folder + " can be written by group or others (mode " + octalMode(folderStat.st_mode) + ")";
}

std::unexpected<Error> linkRefused(const std::string& link, const std::string& why) {
  return fail(Error("follow " + shown(link) + ": " + shown(why) +
                        "; a link is followed only through folders no other account can change",
                    ErrorCode::kPermission));
}

// The names of `path` between its slashes, empty ones and "." left out.
std::deque<std::string> pathNames(std::string_view path) {
  std::deque<std::string> names;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view name = path.substr(at, slash - at);
    if (!name.empty() && name != ".") names.emplace_back(name);
    at = slash + 1;
  }
  return names;
}

// Walks `path` to the folder of its last name, opening every folder relative to the one before
// without following a link. Links on the way (and, with `followLast`, at the last name) are
// followed only where no other account can change them (files.h, safe links).
Result<Place> walkTo(const std::string& path, bool followLast) {
  std::deque<std::string> rest = pathNames(path);
  Place at;
  struct stat folderStat {};
  auto startAt = [&](bool root) -> Status {
    at.dir = OwnedFD(openRetrying(root ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    at.folder = root ? "/" : "";
    if (!at.dir || ::fstat(at.dir.get(), &folderStat) != 0) {
      return failure("open", root ? "/" : ".", errno);
    }
    return {};
  };
  if (Status started = startAt(path.starts_with('/')); !started) return fail(started.error());
  if (rest.empty()) return failure("open", path, EISDIR);

  int links = 0;
  std::string lastLink;                     // the latest link followed, as walked
  std::optional<std::string> uncontrolled;  // the first folder walked that others can change
  while (!rest.empty()) {
    std::string name = std::move(rest.front());
    rest.pop_front();
    const bool last = rest.empty();
    if (name == "..") {
      // The folder's real parent, as the kernel resolves "..": nothing in it can be redirected.
      OwnedFD up(openAtRetrying(at.dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up || ::fstat(up.get(), &folderStat) != 0)
        return failure("open", at.pathOf(".."), errno);
      at.dir = std::move(up);
      at.folder += "../";
      if (last) return failure("open", path, EISDIR);
      continue;
    }
    const std::string entry = at.pathOf(name);
    struct stat st {};
    const bool exists = ::fstatat(at.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && (errno != ENOENT || !last)) return failure("open", entry, errno);
    // A file still to be made will be this process's own.
    const std::optional<std::string> open =
        openToOthers(folderStat, at.shownFolder(), exists ? st.st_uid : ::geteuid(), entry);
    if (open && !uncontrolled) uncontrolled = open;

    if (exists && S_ISLNK(st.st_mode) && (!last || followLast)) {
      if (uncontrolled) return linkRefused(entry, *uncontrolled);
      if (++links > kMaxLinks) return failure("open", path, ELOOP);
      char buf[PATH_MAX];
      const ssize_t n = ::readlinkat(at.dir.get(), name.c_str(), buf, sizeof buf);
      if (n < 0) return failure("readlink", entry, errno);
      if (static_cast<std::size_t>(n) == sizeof buf)
        return failure("readlink", entry, ENAMETOOLONG);
      const std::string_view target(buf, static_cast<std::size_t>(n));
      lastLink = entry;
      std::deque<std::string> names = pathNames(target);
      names.insert(names.end(), std::make_move_iterator(rest.begin()),
                   std::make_move_iterator(rest.end()));
      rest = std::move(names);
      if (target.starts_with('/')) {
        if (Status restarted = startAt(true); !restarted) return fail(restarted.error());
      }
      if (rest.empty()) return failure("open", entry, EISDIR);
      continue;
    }
    if (open && !lastLink.empty()) return linkRefused(lastLink, *open);
    if (last) {
      at.name = std::move(name);
      return at;
    }
    if (!S_ISDIR(st.st_mode)) return failure("open", entry, ENOTDIR);
    OwnedFD next(openAtRetrying(at.dir.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next || ::fstat(next.get(), &folderStat) != 0) return failure("open", entry, errno);
    at.dir = std::move(next);
    at.folder = entry + "/";
  }
  return failure("open", path, EISDIR);
}

// What a replacing file takes over from the file it replaces.
struct Inherited {
  std::optional<mode_t> mode;
  std::optional<std::pair<uid_t, gid_t>> owner;
};

// The mode (and, when asked, owner and group) of the regular file at `at`; nothing for a link,
// another kind of file or no file.
Inherited inheritedFrom(const Place& at, bool owner) {
  Inherited from;
  struct stat st;
  if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode)) {
    from.mode = st.st_mode & 07777;
    if (owner) from.owner = std::pair(st.st_uid, st.st_gid);
  }
  return from;
}

// Writes `data` to a new unique temporary file in `at`'s folder (created with `mode`, then
// given what `from` holds), fsyncs it, renames it over `at`'s name and fsyncs the folder.
Status replaceAt(const Place& at, std::span<const std::string_view> data, mode_t mode,
                 const Inherited& from) {
  // O_EXCL on a fresh name: a file or link planted beside the target is never opened.
  std::string temp;
  OwnedFD fd;
  int openError = 0;
  for (int attempt = 0; attempt < kUniqueNameAttempts && !fd; ++attempt) {
    temp = uniqueFileName(kTemporaryFilePrefix);
    fd = OwnedFD(openAtRetrying(at.dir.get(), temp,
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    openError = errno;
    if (!fd && openError != EEXIST) break;
  }
  if (!fd) return failure("open", at.pathOf(temp), openError);
  auto abandon = [&](std::string_view op, int err) {
    (void)fd.close();
    ::unlinkat(at.dir.get(), temp.c_str(), 0);
    return failure(
        op, op == "rename" ? at.pathOf(temp) + " " + at.pathOf(at.name) : at.pathOf(temp), err);
  };
  if (from.owner) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return abandon("stat", errno);
    // A change of owner clears set-user-ID and set-group-ID bits: it comes before the mode.
    if ((st.st_uid != from.owner->first || st.st_gid != from.owner->second) &&
        ::fchown(fd.get(), from.owner->first, from.owner->second) != 0) {
      return abandon("chown", errno);
    }
  }
  if (from.mode && ::fchmod(fd.get(), *from.mode) != 0) return abandon("chmod", errno);
  if (int err = writeAll(fd.get(), data); err != 0) return abandon("write", err);
  if (::fsync(fd.get()) != 0) return abandon("fsync", errno);
  if (int err = fd.close(); err != 0) return abandon("close", err);
  if (::renameat(at.dir.get(), temp.c_str(), at.dir.get(), at.name.c_str()) != 0) {
    return abandon("rename", errno);
  }

  // The rename reaches storage only with the folder; but it is made, whatever happens next.
  const OwnedFD folder(openAtRetrying(at.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int syncError = !folder ? errno : ::fsync(folder.get()) != 0 ? errno : 0;
  if (syncError != 0) {
    logPrint("could not sync folder " + escapeControlBytes(at.shownFolder()) + " after replacing " +
                 escapeControlBytes(at.pathOf(at.name)) + ": " + systemReason(syncError),
             LogPriority::kFailure);
  }
  return {};
}

Status makeDirectoriesAt(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return failure("mkdir", path, ENOTDIR);
  }
  // The parent: everything before the last element, trailing slashes ignored.
  std::string_view parent(path);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  std::size_t slash = parent.rfind('/');
  parent = slash == std::string_view::npos ? std::string_view() : parent.substr(0, slash);
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  if (!parent.empty()) {
    if (Status made = makeDirectoriesAt(std::string(parent), mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it meanwhile; that is success too.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return failure("mkdir", path, err);
  }
  return {};
}

}  // namespace

Status makeDirectories(std::string_view path, mode_t mode) {
  if (hasNul(path)) return nulFailure("mkdir", path);
  return makeDirectoriesAt(std::string(path), mode);
}

Status replaceFile(std::string_view path, std::string_view data, mode_t mode, PriorMode prior) {
  return replaceFile(path, std::span(&data, 1), mode, prior);
}

Status replaceFile(std::string_view path, std::span<const std::string_view> parts, mode_t mode,
                   PriorMode prior) {
  if (hasNul(path)) return nulFailure("open", path);
  const Result<Place> at = walkTo(std::string(path), false);
  if (!at) return fail(at.error());
  return replaceAt(*at, parts, mode,
                   prior == PriorMode::kKeep ? inheritedFrom(*at, false) : Inherited{});
}

Status rewriteFile(std::string_view path, std::string_view data, mode_t mode) {
  if (hasNul(path)) return nulFailure("open", path);
  const Result<Place> at = walkTo(std::string(path), true);
  if (!at) return fail(at.error());
  return replaceAt(*at, std::span(&data, 1), mode, inheritedFrom(*at, true));
}

Result<std::string> makePrivateDirectory(std::string_view dir, std::string_view prefix) {
  const std::string base = pathJoin(dir, "");
  if (hasNul(base) || hasNul(prefix)) return nulFailure("mkdir", pathJoin(base, prefix) + "XXXXXX");
  std::string candidate;
  for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
    candidate = pathJoin(base, uniqueFileName(prefix));
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) return failure("mkdir", candidate, errno);
  }
  return failure("mkdir", candidate, EEXIST);
}

Status removeTree(std::string_view path) {
  if (hasNul(path)) return nulFailure("remove", path);
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(std::string(path)), ec);
  if (ec) return failure("remove", path, ec.value());
  return {};
}

bool fileExists(std::string_view path) {
  // A NUL byte would cut the name short and test another file.
  if (hasNul(path)) return false;
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<FileIdentity> fileIdentity(std::string_view path) {
  if (hasNul(path)) return nulFailure("stat", path, ErrorCode::kNotFound);
  struct stat st;
  if (::stat(std::string(path).c_str(), &st) != 0) return failure("stat", path, errno);
  return FileIdentity{.device = st.st_dev,
                      .inode = st.st_ino,
                      .size = st.st_size,
                      .modified = st.st_mtim,
                      .regular = S_ISREG(st.st_mode)};
}

Result<std::string> resolvePath(std::string_view path) {
  if (hasNul(path)) return nulFailure("resolve", path, ErrorCode::kNotFound);
  const std::unique_ptr<char, decltype(&::free)> resolved(
      ::realpath(std::string(path).c_str(), nullptr), ::free);
  if (!resolved) return failure("resolve", path, errno);
  return std::string(resolved.get());
}

bool fileLockHeld(std::string_view path) {
  if (hasNul(path)) return false;
  // Read-only, so that no lock file is made; a FIFO in its place does not block the open.
  const OwnedFD fd(openRetrying(std::string(path), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0;  // to the end of the file, however far it grows
  if (::fcntl(fd.get(), F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

bool isDirectory(std::string_view path) {
  if (hasNul(path)) return false;
  struct stat st;
  return ::lstat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> readFile(std::string_view path) {
  // No file can have such a name.
  if (hasNul(path)) return nulFailure("open", path, ErrorCode::kNotFound);
  std::string p(path);
  const OwnedFD fd(openRetrying(p, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    // A link to nothing is still something at the path: not "not found".
    struct stat entry;
    const bool linkThere = codeOf(err) == ErrorCode::kNotFound && ::lstat(p.c_str(), &entry) == 0;
    return failure("open", p, err, linkThere ? std::optional(ErrorCode::kOther) : std::nullopt);
  }
  // Read straight into the text, sized for the whole file and one byte more (so the end shows
  // at once): a large file is copied once, never through a buffer of its own.
  std::size_t room = 65536;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    room = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::string out;
  out.reserve(room);
  for (;;) {
    const std::size_t used = out.size();
    if (out.capacity() == used) out.reserve(2 * used);
    ssize_t n = 0;
    int err = 0;
    out.resize_and_overwrite(out.capacity(), [&](char* data, std::size_t size) {
      do {
        n = ::read(fd.get(), data + used, size - used);
      } while (n < 0 && errno == EINTR);
      if (n < 0) err = errno;
      return used + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (err != 0) return failure("read", p, err);
    if (n == 0) break;
  }
  return out;
}

namespace {

std::unexpected<Error> listFailure(std::string_view dir, std::string reason, ErrorCode code) {
  return fail(Error::wrap("list " + shown(dir) + ": ", Error(std::move(reason), code)));
}

}  // namespace

EntryKind entryKindOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kDirectory;
  if (S_ISLNK(mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

Result<std::vector<DirectoryEntry>> listDirectory(std::string_view dir) {
  if (hasNul(dir)) return listFailure(dir, "path contains a NUL byte", ErrorCode::kNotFound);
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(std::string(dir).c_str()), ::closedir);
  if (!d) return listFailure(dir, systemReason(errno), codeOf(errno));
  std::vector<DirectoryEntry> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return listFailure(dir, systemReason(errno), codeOf(errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    EntryKind type = EntryKind::kOther;
    switch (e->d_type) {
      case DT_REG: type = EntryKind::kFile; break;
      case DT_DIR: type = EntryKind::kDirectory; break;
      case DT_LNK: type = EntryKind::kLink; break;
      case DT_UNKNOWN: {
        // Not every file system says: the entry itself is asked, without following a link.
        struct stat st;
        if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = entryKindOf(st.st_mode);
        break;
      }
      default: break;
    }
    out.push_back({std::string(name), type});
  }
  std::ranges::sort(out, {}, &DirectoryEntry::name);
  return out;
}

Status removeFile(std::string_view path) {
  if (hasNul(path)) return nulFailure("remove", path);
  std::string p(path);
  if (::unlink(p.c_str()) != 0) return failure("remove", p, errno);
  return {};
}

Status renameFile(std::string_view from, std::string_view to) {
  std::string both = std::string(from) + " " + std::string(to);
  if (hasNul(from) || hasNul(to)) return nulFailure("rename", both);
  if (::rename(std::string(from).c_str(), std::string(to).c_str()) != 0) {
    return failure("rename", both, errno);
  }
  return {};
}

Status changeMode(std::string_view path, mode_t mode) {
  if (hasNul(path)) return nulFailure("chmod", path);
  std::string p(path);
  if (::chmod(p.c_str(), mode) != 0) return failure("chmod", p, errno);
  return {};
}

Status linkFile(std::string_view from, std::string_view to) {
  std::string both = std::string(from) + " " + std::string(to);
  if (hasNul(from) || hasNul(to)) return nulFailure("link", both);
  if (::linkat(AT_FDCWD, std::string(from).c_str(), AT_FDCWD, std::string(to).c_str(), 0) != 0) {
    return failure("link", both, errno);
  }
  return {};
}

Status syncFile(std::string_view path) {
  if (hasNul(path)) return nulFailure("open", path);
  std::string p(path);
  const OwnedFD fd(openRetrying(p, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return failure("open", p, errno);
  if (::fsync(fd.get()) != 0) return failure("fsync", p, errno);
  return {};
}

bool isPrivateDirectory(std::string_view path) {
  if (hasNul(path)) return false;
  struct stat st;
  return ::lstat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

EntryKind entryKind(std::string_view path) {
  if (hasNul(path)) return EntryKind::kNone;
  struct stat st;
  if (::lstat(std::string(path).c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? EntryKind::kNone : EntryKind::kOther;
  }
  return entryKindOf(st.st_mode);
}

}  // namespace ingress
