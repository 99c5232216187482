#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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
constexpr std::size_t kMaxNameBytes = NAME_MAX;
constexpr std::string_view kUniqueAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kUniqueTailSize = 6;
constexpr std::string_view kTemporaryInfix = ".tmp-";
// As many links in a row as the kernel itself follows.
constexpr int kMaxLinks = 40;

// `path` + `infix` + six random letters and digits; the last element is shortened first when
// the result would be too long a file name.
std::string uniqueName(std::string_view path, std::string_view infix) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  const std::size_t slash = path.rfind('/');
  const std::size_t leafStart = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t room = kMaxNameBytes - infix.size() - kUniqueTailSize;
  std::string out(path.substr(0, leafStart + std::min(path.size() - leafStart, room)));
  out.append(infix);
  for (std::size_t i = 0; i < kUniqueTailSize; ++i) {
    out.push_back(kUniqueAlphabet[random() % kUniqueAlphabet.size()]);
  }
  return out;
}

// True when `name` ends in six characters uniqueName could have chosen, after `stem`.
bool hasUniqueTail(std::string_view name, std::string_view stem) {
  return name.size() == stem.size() + kUniqueTailSize && name.starts_with(stem) &&
         name.substr(stem.size()).find_first_not_of(kUniqueAlphabet) == std::string_view::npos;
}

int openRetrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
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

// Everything up to the last "/" as written, not cleaned (a ".." after a linked directory
// means what the kernel makes of it); "." when there is no "/".
std::string directoryPart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// What a replacing file takes over from the file it replaces.
struct Inherited {
  std::optional<mode_t> mode;
  std::optional<std::pair<uid_t, gid_t>> owner;
};

// The mode (and, when asked, owner and group) of the regular file at `path`; nothing for a
// link, another kind of file or no file.
Inherited inheritedFrom(const std::string& path, bool owner) {
  Inherited from;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    from.mode = st.st_mode & 07777;
    if (owner) from.owner = std::pair(st.st_uid, st.st_gid);
  }
  return from;
}

// Writes `data` to a new unique temporary file beside `target` (created with `mode`, then
// given what `from` holds), fsyncs it, renames it over `target` and fsyncs the directory.
Status replaceAt(const std::string& target, std::string_view data, mode_t mode,
                 const Inherited& from) {
  // O_EXCL on a fresh name: a file or link planted beside the target is never opened.
  std::string temp;
  OwnedFD fd;
  int openError = 0;
  for (int attempt = 0; attempt < kUniqueNameAttempts && !fd; ++attempt) {
    temp = uniqueName(target, kTemporaryInfix);
    fd = OwnedFD(openRetrying(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    openError = errno;
    if (!fd && openError != EEXIST) break;
  }
  if (!fd) return failure("open", temp, openError);
  auto abandon = [&](std::string_view op, int err) {
    (void)fd.close();
    ::unlink(temp.c_str());
    return failure(op, op == "rename" ? temp + " " + target : temp, err);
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
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon("rename", errno);

  // The rename itself reaches storage only with the directory.
  const std::string dir = directoryPart(target);
  const OwnedFD dirFd(openRetrying(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return failure("open", dir, errno);
  if (::fsync(dirFd.get()) != 0) return failure("fsync", dir, errno);
  return {};
}

// Where a chain of symbolic links that starts at `path` ends: the first name in it that is
// no link (or nothing at all). A relative link is read against the link's own directory.
Result<std::string> endOfLinks(const std::string& path) {
  std::string at = path;
  for (int links = 0;; ++links) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    if (links == kMaxLinks) return failure("open", path, ELOOP);
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(at.c_str(), buf, sizeof buf);
    if (n < 0) return failure("readlink", at, errno);
    if (static_cast<std::size_t>(n) == sizeof buf) return failure("readlink", at, ENAMETOOLONG);
    const std::string_view link(buf, static_cast<std::size_t>(n));
    at = link.starts_with('/') ? std::string(link) : directoryPart(at) + std::string(link);
  }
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

Status writeFile(std::string_view path, std::string_view data, mode_t mode) {
  if (hasNul(path)) return nulFailure("open", path);
  std::string p(path);
  OwnedFD fd(openRetrying(p, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return failure("open", p, errno);
  if (int err = writeAll(fd.get(), data); err != 0) return failure("write", p, err);
  if (int err = fd.close(); err != 0) return failure("close", p, err);
  return {};
}

Status replaceFile(std::string_view path, std::string_view data, mode_t mode, PriorMode prior) {
  if (hasNul(path)) return nulFailure("open", path);
  const std::string target(path);
  return replaceAt(target, data, mode,
                   prior == PriorMode::kKeep ? inheritedFrom(target, false) : Inherited{});
}

Status rewriteFile(std::string_view path, std::string_view data, mode_t mode) {
  if (hasNul(path)) return nulFailure("open", path);
  const Result<std::string> target = endOfLinks(std::string(path));
  if (!target) return fail(target.error());
  return replaceAt(*target, data, mode, inheritedFrom(*target, true));
}

std::optional<std::string_view> temporaryFileFor(std::string_view name) {
  const std::size_t infix = name.rfind(kTemporaryInfix);
  if (infix == 0 || infix == std::string_view::npos) return std::nullopt;
  if (!hasUniqueTail(name, name.substr(0, infix + kTemporaryInfix.size()))) return std::nullopt;
  return name.substr(0, infix);
}

Result<std::string> makePrivateDirectory(std::string_view dir, std::string_view prefix) {
  std::string path = pathJoin(dir, prefix);
  if (hasNul(path)) return nulFailure("mkdir", path + "XXXXXX");
  for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
    std::string candidate = uniqueName(path, "");
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) return failure("mkdir", candidate, errno);
  }
  return failure("mkdir", path + "XXXXXX", EEXIST);
}

bool isPrivateDirectoryName(std::string_view name, std::string_view prefix) {
  return hasUniqueTail(name, prefix);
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

bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
         a.regular == b.regular;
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
  std::string out;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("read", p, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

std::unexpected<Error> listFailure(std::string_view dir, std::string reason, ErrorCode code) {
  return fail(Error::wrap("list " + shown(dir) + ": ", Error(std::move(reason), code)));
}

EntryType entryTypeOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::kFile;
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISLNK(mode)) return EntryType::kLink;
  return EntryType::kOther;
}

}  // namespace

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
    EntryType type = EntryType::kOther;
    switch (e->d_type) {
      case DT_REG: type = EntryType::kFile; break;
      case DT_DIR: type = EntryType::kDirectory; break;
      case DT_LNK: type = EntryType::kLink; break;
      case DT_UNKNOWN: {
        // Not every file system says: the entry itself is asked, without following a link.
        struct stat st;
        if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = entryTypeOf(st.st_mode);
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

std::string pathClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  // Leading ".." elements of a relative path cannot be resolved and are kept.
  std::size_t fixed = 0;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > fixed) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++fixed;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string pathJoin(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return pathClean(name);
  if (name.empty()) return pathClean(dir);
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return pathClean(joined);
}

std::string pathDir(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return pathClean(path.substr(0, slash + 1));
}

bool pathIsUnder(std::string_view path, std::string_view dir) {
  const std::string p = pathClean(path);
  const std::string d = pathClean(dir);
  if (d == "/") return p.size() > 1 && p.front() == '/';
  return p.size() > d.size() + 1 && p.starts_with(d) && p[d.size()] == '/';
}

}  // namespace ingress
