#include "core/tied_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "core/owned_fd.h"

namespace ingress {
namespace {

// The search path posix_spawnp uses when PATH is unset (glibc's confstr(_CS_PATH)).
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

std::string_view searchPath(char* const envp[]) {
  constexpr std::string_view kPath = "PATH=";
  for (char* const* e = envp; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with(kPath)) return entry.substr(kPath.size());
  }
  return kDefaultSearchPath;
}

// The file exec is to run for `name` (`name` itself when it holds a "/"; an empty entry of
// the search path is the working directory), or the errno posix_spawnp gives when there is
// none: EACCES when a file of that name was found but cannot be run, else ENOENT.
int findProgram(std::string_view name, char* const envp[], std::string& found) {
  if (name.empty()) return ENOENT;
  if (name.find('/') != std::string_view::npos) {
    found = name;
    return 0;
  }
  bool denied = false;
  std::string_view dirs = searchPath(envp);
  for (;;) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate =
        dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        found = std::move(candidate);
        return 0;
      }
      denied = true;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return denied ? EACCES : ENOENT;
}

// Marks every descriptor from 3 on close-on-exec.
int closeOthersOnExec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return 0;
  // Kernels before 5.11: one at a time, up to the descriptor limit.
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  for (rlim_t fd = 3; fd < limit.rlim_cur; ++fd) {
    (void)::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  return 0;
}

// Tells the parent why the child could not exec, and ends the child.
[[noreturn]] void reportAndExit(int report, int err) {
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// The child, from fork to exec. Only async-signal-safe calls: another thread of the daemon
// may have held a lock (the allocator's, the log's) at the moment of the fork. A failure is
// written to `report` as an errno; a successful exec closes `report` instead.
[[noreturn]] void execChild(pid_t daemon, const char* path, int writeEnd, int report,
                            char* const argv[], char* const envp[]) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) reportAndExit(report, errno);
  // Armed too late when the daemon is gone already: nothing would ever send the signal.
  if (::getppid() != daemon) ::_exit(127);
  if (::setpgid(0, 0) != 0) reportAndExit(report, errno);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  // SIGKILL, SIGSTOP and the C library's own signals refuse; they are at their defaults.
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &byDefault, nullptr);
  // The outputs first, so that a pipe end at descriptor 0 is copied before /dev/null takes 0.
  for (const int target : {STDOUT_FILENO, STDERR_FILENO}) {
    // dup2 onto itself would leave the close-on-exec flag set.
    const bool ok =
        writeEnd == target ? ::fcntl(target, F_SETFD, 0) == 0 : ::dup2(writeEnd, target) == target;
    if (!ok) reportAndExit(report, errno);
  }
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0) reportAndExit(report, errno);
  if (null != STDIN_FILENO) {
    if (::dup2(null, STDIN_FILENO) != STDIN_FILENO) reportAndExit(report, errno);
    ::close(null);
  }
  if (const int err = closeOthersOnExec(); err != 0) reportAndExit(report, err);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  reportAndExit(report, errno);
}

}  // namespace

int spawnTiedChild(pid_t* pid, const char* name, int writeEnd, char* const argv[],
                   char* const envp[]) {
  std::string path;
  if (const int err = findProgram(name, envp, path); err != 0) return err;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  const OwnedFD reportRead(fds[0]);
  OwnedFD reportWrite(fds[1]);

  // No handler of the daemon's may run in the child before the child resets them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t daemon = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) execChild(daemon, path.c_str(), writeEnd, reportWrite.get(), argv, envp);
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) return forkError;
  // From this side too, so that a stop signalling the group reaches the child from the start.
  (void)::setpgid(child, child);

  (void)reportWrite.close();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(reportRead.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    // Nothing ran: the child is reaped here, as posix_spawnp leaves no child after a failure.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  *pid = child;
  return 0;
}

}  // namespace ingress
