// A fault injector preloaded into the daemon (LD_PRELOAD) by the fault sweeps. It wraps the
// C library's calls that change files (open and openat when they create or write, write,
// pwrite, writev, ftruncate, fsync, fdatasync, close of a file open for writing, rename,
// renameat, renameat2, mkdir, mkdirat, mkdtemp, mkstemp, mkostemp, unlink, unlinkat, rmdir,
// remove, link, linkat, symlink, symlinkat, chmod, fchmodat, fchmod, fchown) and, while a test has
// armed it through the shared page of fault_control.h, counts each such call of the daemon whose
// file lies under INGRESS_FAULTS_ROOT (by its path, or for a descriptor by /proc/self/fd), writes
// it down, and at the target call fails it with the given errno or kills the process.
//
// It acts only in the process it was loaded into: it takes LD_PRELOAD and its own settings
// out of the environment as it loads, so the daemon's children start without it, and it lets
// every call of a forked child through (the process id differs). Calls the C library makes
// internally (fopen's open, posix_spawn's) do not pass through here; the daemon makes its own
// file changes with the plain calls above.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "faults/fault_control.h"

namespace {

using ingress::faults::FaultControl;

FaultControl* control = nullptr;
pid_t daemonPid = 0;
char root[PATH_MAX];
size_t rootSize = 0;

template <typename F>
F nextSymbol(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int load(const int* word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }
void store(int* word, int value) { __atomic_store_n(word, value, __ATOMIC_SEQ_CST); }

bool armedHere() {
  return control != nullptr && load(&control->armed) != 0 &&
         static_cast<pid_t>(syscall(SYS_getpid)) == daemonPid;
}

bool underRoot(const char* path) {
  return rootSize > 0 && strncmp(path, root, rootSize) == 0 &&
         (path[rootSize] == '/' || path[rootSize] == '\0');
}

// The path a descriptor was opened with; false for one with none (a socket, a pipe).
bool descriptorPath(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, size - 1);
  if (n <= 0) return false;
  out[n] = '\0';
  return out[0] == '/';
}

// `path` made absolute against `dirfd`; false when that cannot be known.
bool absolutePath(int dirfd, const char* path, char* out, size_t size) {
  if (path == nullptr) return false;
  if (path[0] == '/') {
    return snprintf(out, size, "%s", path) < static_cast<int>(size);
  }
  char base[PATH_MAX];
  if (dirfd == AT_FDCWD) {
    if (getcwd(base, sizeof base) == nullptr) return false;
  } else if (!descriptorPath(dirfd, base, sizeof base)) {
    return false;
  }
  return snprintf(out, size, "%s/%s", base, path) < static_cast<int>(size);
}

// One call that may be counted: decides, before the real call, whether it fails or the
// process ends, and after it whether the process ends.
class Call {
 public:
  // A call on one path (relative to `dirfd`), or on two (rename, link); counted when either
  // lies under the root.
  Call(const char* name, int dirfd, const char* path, int dirfd2 = AT_FDCWD,
       const char* path2 = nullptr) {
    if (!armedHere()) return;
    char first[PATH_MAX] = "";
    char second[PATH_MAX] = "";
    const bool firstKnown = absolutePath(dirfd, path, first, sizeof first);
    const bool secondKnown = absolutePath(dirfd2, path2, second, sizeof second);
    if (!(firstKnown && underRoot(first)) && !(secondKnown && underRoot(second))) return;
    count(name, first, second);
  }
  // A call on a descriptor, counted when its file lies under the root. Standard input, output
  // and error (the log) never count; `writing` limits it to descriptors open for writing.
  Call(const char* name, int fd, bool writing = false) {
    if (fd <= STDERR_FILENO || !armedHere()) return;
    char path[PATH_MAX];
    if (!descriptorPath(fd, path, sizeof path) || !underRoot(path)) return;
    if (writing && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) return;
    count(name, path, "");
  }

  // Whether the call goes ahead; false with errno set when it is to fail. Does not return
  // when the process is to be killed here.
  bool proceed() const {
    if (!targeted()) return true;
    const int action = load(&control->action);
    if (action == ingress::faults::kKillBefore) die();
    if (action != ingress::faults::kFailCall) return true;
    store(&control->actedOn, index_);
    errno = load(&control->error);
    return false;
  }
  // After the real call.
  void done() const {
    if (targeted() && load(&control->action) == ingress::faults::kKillAfter) die();
  }

 private:
  void count(const char* name, const char* path, const char* path2) {
    index_ = __atomic_add_fetch(&control->counted, 1, __ATOMIC_SEQ_CST);
    if (index_ <= ingress::faults::kMaxRecordedCalls) {
      char* text = control->calls[index_ - 1];
      const size_t size = ingress::faults::kCallTextSize;
      // A longer text is cut, with "..." at its end: it only names the call.
      if (snprintf(text, size, "%s %s%s%s", name, path, path2[0] != '\0' ? " " : "", path2) >=
          static_cast<int>(size)) {
        memcpy(text + size - 4, "...", 4);
      }
    }
  }
  bool targeted() const { return index_ != 0 && index_ == load(&control->target); }
  void die() const {
    store(&control->actedOn, index_);
    kill(static_cast<pid_t>(syscall(SYS_getpid)), SIGKILL);
    for (;;) pause();
  }

  int index_ = 0;
};

bool writes(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

mode_t modeArgument(int flags, va_list args) {
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return creates ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

using OpenAtFn = int (*)(int, const char*, int, ...);

int openCounted(const char* name, OpenAtFn real, int dirfd, const char* path, int flags,
                mode_t mode) {
  if (!writes(flags)) return real(dirfd, path, flags, mode);
  const Call call(name, dirfd, path);
  if (!call.proceed()) return -1;
  const int fd = real(dirfd, path, flags, mode);
  call.done();
  return fd;
}

// Runs `real` for a counted call: not at all when the call is to fail (-1 with errno).
template <typename F>
auto counted(const Call& call, F real) -> decltype(real()) {
  if (!call.proceed()) return -1;
  auto result = real();
  call.done();
  return result;
}

}  // namespace

// Loads the control page named by the environment, and takes the injector's settings out of
// the environment so that no child process starts with it.
__attribute__((constructor)) static void loadFaultControl() {
  const char* file = getenv(ingress::faults::kControlFileVariable);
  const char* under = getenv(ingress::faults::kRootVariable);
  if (file != nullptr && under != nullptr && strlen(under) < sizeof root) {
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, file, O_RDWR | O_CLOEXEC));
    if (fd >= 0) {
      void* page = mmap(nullptr, sizeof(FaultControl), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      syscall(SYS_close, fd);
      if (page != MAP_FAILED &&
          static_cast<FaultControl*>(page)->magic == ingress::faults::kControlMagic) {
        snprintf(root, sizeof root, "%s", under);
        rootSize = strlen(root);
        while (rootSize > 1 && root[rootSize - 1] == '/') root[--rootSize] = '\0';
        daemonPid = static_cast<pid_t>(syscall(SYS_getpid));
        control = static_cast<FaultControl*>(page);
        store(&control->loadedPid, daemonPid);
      }
    }
  }
  unsetenv("LD_PRELOAD");
  unsetenv(ingress::faults::kControlFileVariable);
  unsetenv(ingress::faults::kRootVariable);
}

extern "C" {

int open(const char* path, int flags, ...) {
  static const auto real = nextSymbol<OpenAtFn>("openat");
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeArgument(flags, args);
  va_end(args);
  return openCounted("open", real, AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  static const auto real = nextSymbol<OpenAtFn>("openat64");
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeArgument(flags, args);
  va_end(args);
  return openCounted("open", real, AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  static const auto real = nextSymbol<OpenAtFn>("openat");
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeArgument(flags, args);
  va_end(args);
  return openCounted("openat", real, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  static const auto real = nextSymbol<OpenAtFn>("openat64");
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeArgument(flags, args);
  va_end(args);
  return openCounted("openat", real, dirfd, path, flags, mode);
}

ssize_t write(int fd, const void* data, size_t size) {
  static const auto real = nextSymbol<ssize_t (*)(int, const void*, size_t)>("write");
  return counted(Call("write", fd), [&] { return real(fd, data, size); });
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static const auto real = nextSymbol<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return counted(Call("pwrite", fd), [&] { return real(fd, data, size, offset); });
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  static const auto real = nextSymbol<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  return counted(Call("pwrite", fd), [&] { return real(fd, data, size, offset); });
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
  static const auto real = nextSymbol<ssize_t (*)(int, const struct iovec*, int)>("writev");
  return counted(Call("writev", fd), [&] { return real(fd, parts, count); });
}

int ftruncate(int fd, off_t length) {
  static const auto real = nextSymbol<int (*)(int, off_t)>("ftruncate");
  return counted(Call("ftruncate", fd), [&] { return real(fd, length); });
}

int fsync(int fd) {
  static const auto real = nextSymbol<int (*)(int)>("fsync");
  return counted(Call("fsync", fd), [&] { return real(fd); });
}

int fdatasync(int fd) {
  static const auto real = nextSymbol<int (*)(int)>("fdatasync");
  return counted(Call("fdatasync", fd), [&] { return real(fd); });
}

int fchmod(int fd, mode_t mode) {
  static const auto real = nextSymbol<int (*)(int, mode_t)>("fchmod");
  return counted(Call("fchmod", fd), [&] { return real(fd, mode); });
}

int fchown(int fd, uid_t owner, gid_t group) {
  static const auto real = nextSymbol<int (*)(int, uid_t, gid_t)>("fchown");
  return counted(Call("fchown", fd), [&] { return real(fd, owner, group); });
}

// A failed close still releases the descriptor, as the kernel's does.
int close(int fd) {
  static const auto real = nextSymbol<int (*)(int)>("close");
  const Call call("close", fd, true);
  if (!call.proceed()) {
    const int err = errno;
    real(fd);
    errno = err;
    return -1;
  }
  const int result = real(fd);
  call.done();
  return result;
}

int rename(const char* from, const char* to) {
  static const auto real = nextSymbol<int (*)(const char*, const char*)>("rename");
  return counted(Call("rename", AT_FDCWD, from, AT_FDCWD, to), [&] { return real(from, to); });
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  static const auto real = nextSymbol<int (*)(int, const char*, int, const char*)>("renameat");
  return counted(Call("renameat", fromDir, from, toDir, to),
                 [&] { return real(fromDir, from, toDir, to); });
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  static const auto real =
      nextSymbol<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return counted(Call("renameat2", fromDir, from, toDir, to),
                 [&] { return real(fromDir, from, toDir, to, flags); });
}

int mkdir(const char* path, mode_t mode) {
  static const auto real = nextSymbol<int (*)(const char*, mode_t)>("mkdir");
  return counted(Call("mkdir", AT_FDCWD, path), [&] { return real(path, mode); });
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  static const auto real = nextSymbol<int (*)(int, const char*, mode_t)>("mkdirat");
  return counted(Call("mkdirat", dirfd, path), [&] { return real(dirfd, path, mode); });
}

int unlink(const char* path) {
  static const auto real = nextSymbol<int (*)(const char*)>("unlink");
  return counted(Call("unlink", AT_FDCWD, path), [&] { return real(path); });
}

int unlinkat(int dirfd, const char* path, int flags) {
  static const auto real = nextSymbol<int (*)(int, const char*, int)>("unlinkat");
  return counted(Call("unlinkat", dirfd, path), [&] { return real(dirfd, path, flags); });
}

// The C library makes these folders and files with calls that do not pass through here:
// each counts as one call.
char* mkdtemp(char* pattern) {
  static const auto real = nextSymbol<char* (*)(char*)>("mkdtemp");
  const Call call("mkdtemp", AT_FDCWD, pattern);
  if (!call.proceed()) return nullptr;
  char* made = real(pattern);
  call.done();
  return made;
}

int mkstemp(char* pattern) {
  static const auto real = nextSymbol<int (*)(char*)>("mkstemp");
  return counted(Call("mkstemp", AT_FDCWD, pattern), [&] { return real(pattern); });
}

int mkostemp(char* pattern, int flags) {
  static const auto real = nextSymbol<int (*)(char*, int)>("mkostemp");
  return counted(Call("mkostemp", AT_FDCWD, pattern), [&] { return real(pattern, flags); });
}

int rmdir(const char* path) {
  static const auto real = nextSymbol<int (*)(const char*)>("rmdir");
  return counted(Call("rmdir", AT_FDCWD, path), [&] { return real(path); });
}

// The C library's remove() unlinks or removes a folder by calls that do not pass through
// here: it counts as one call.
int remove(const char* path) {
  static const auto real = nextSymbol<int (*)(const char*)>("remove");
  return counted(Call("remove", AT_FDCWD, path), [&] { return real(path); });
}

int link(const char* from, const char* to) {
  static const auto real = nextSymbol<int (*)(const char*, const char*)>("link");
  return counted(Call("link", AT_FDCWD, to), [&] { return real(from, to); });
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  static const auto real = nextSymbol<int (*)(int, const char*, int, const char*, int)>("linkat");
  return counted(Call("linkat", fromDir, from, toDir, to),
                 [&] { return real(fromDir, from, toDir, to, flags); });
}

int symlink(const char* target, const char* path) {
  static const auto real = nextSymbol<int (*)(const char*, const char*)>("symlink");
  return counted(Call("symlink", AT_FDCWD, path), [&] { return real(target, path); });
}

int symlinkat(const char* target, int dirfd, const char* path) {
  static const auto real = nextSymbol<int (*)(const char*, int, const char*)>("symlinkat");
  return counted(Call("symlinkat", dirfd, path), [&] { return real(target, dirfd, path); });
}

int chmod(const char* path, mode_t mode) {
  static const auto real = nextSymbol<int (*)(const char*, mode_t)>("chmod");
  return counted(Call("chmod", AT_FDCWD, path), [&] { return real(path, mode); });
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  static const auto real = nextSymbol<int (*)(int, const char*, mode_t, int)>("fchmodat");
  return counted(Call("fchmodat", dirfd, path), [&] { return real(dirfd, path, mode, flags); });
}

}  // extern "C"
