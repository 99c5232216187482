#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/ascii.h"
#include "core/log.h"
#include "core/log_text.h"
#include "core/mutex.h"
#include "core/owned_fd.h"
#include "core/tied_child.h"

extern char** environ;

namespace ingress {
namespace {

// Owns the spawn attribute and file-action objects for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The child's stdout and stderr both go to `writeEnd`, stdin is /dev/null, every other
// descriptor is closed. The dup2 actions come first so that a pipe end that happens to be
// 0, 1 or 2 is not closed before it is copied.
int prepare(SpawnSetup& s, int writeEnd) {
  if (int rc = posix_spawn_file_actions_adddup2(&s.actions, writeEnd, STDOUT_FILENO); rc != 0) {
    return rc;
  }
  if (int rc = posix_spawn_file_actions_adddup2(&s.actions, writeEnd, STDERR_FILENO); rc != 0) {
    return rc;
  }
  if (int rc = posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      rc != 0) {
    return rc;
  }
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3); rc != 0) return rc;

  // Daemon threads may block or ignore signals; a child must start with the defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (int rc = posix_spawnattr_setsigmask(&s.attr, &none); rc != 0) return rc;
  if (int rc = posix_spawnattr_setsigdefault(&s.attr, &all); rc != 0) return rc;
  // A group of its own: a stop can end the child with whatever it started.
  if (int rc = posix_spawnattr_setpgroup(&s.attr, 0); rc != 0) return rc;
  return posix_spawnattr_setflags(
      &s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
}

// The process environment without the panel credential. The daemon changes its environment
// only before other threads start, so reading environ here needs no lock.
std::vector<char*> childEnvironment() {
  static constexpr std::string_view kHidden = "DAEMON_KEY=";
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with(kHidden)) continue;
    env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

Error startError(std::string_view program, int err) {
  std::string text = "exec \"";
  for (char c : program) {
    if (c == '\0')
      text.append("\\0");
    else
      text.push_back(c);
  }
  text.append("\": ");
  // A name with a slash is used as a path, not looked up.
  if (err == ENOENT && program.find('/') == std::string_view::npos) {
    text.append("executable file not found in PATH");
  } else {
    text.append(systemReason(err));
  }
  return Error(std::move(text));
}

std::string signalText(int sig) { return "signal: " + signalName(sig); }

// The children started and not yet reaped. Registering and forgetting a child happen under
// the lock, so a stop signals only processes that still exist, and a child registered after
// the stop began is ended by the thread that started it.
struct ChildRegistry {
  Mutex mu;
  std::vector<RunningChild> running GUARDED_BY(mu);
  bool refusing GUARDED_BY(mu) = false;
};

ChildRegistry& registry() {
  static ChildRegistry* r = new ChildRegistry;  // never destroyed: used until the process ends
  return *r;
}

void forgetChild(pid_t pid) {
  ChildRegistry& r = registry();
  MutexLock lock(r.mu);
  std::erase_if(r.running, [pid](const RunningChild& c) { return c.pid == pid; });
}

}  // namespace

std::vector<RunningChild> runningChildren() {
  ChildRegistry& r = registry();
  MutexLock lock(r.mu);
  return r.running;
}

std::vector<RunningChild> signalRunningChildren(int sig) {
  ChildRegistry& r = registry();
  MutexLock lock(r.mu);
  for (const RunningChild& c : r.running) {
    // The group may be empty when the child moved itself elsewhere; then the child alone.
    if (::kill(-c.pid, sig) != 0) ::kill(c.pid, sig);
  }
  return r.running;
}

void refuseNewChildren() {
  ChildRegistry& r = registry();
  MutexLock lock(r.mu);
  r.refusing = true;
}

bool newChildrenRefused() {
  ChildRegistry& r = registry();
  MutexLock lock(r.mu);
  return r.refusing;
}

Status runHostCommand(std::string_view program, const std::vector<std::string>& args,
                      ChildLifetime lifetime) {
  return runHostCommandCapturing(program, args, lifetime).status;
}

namespace {

// Starts `name` with `argv` and `env`, its output going to `writeEnd`, and registers it so
// that a stop can end it. Fails (with the text runHostCommandCapturing gives) when the daemon
// is stopping or the program cannot start.
Result<pid_t> startChild(const std::string& name, std::vector<char*>& argv, std::vector<char*>& env,
                         int writeEnd, ChildLifetime lifetime) {
  ChildRegistry& reg = registry();
  {
    MutexLock lock(reg.mu);
    if (reg.refusing) return fail("exec \"" + name + "\": the daemon is stopping");
  }
  pid_t pid = -1;
  int rc = 0;
  if (lifetime == ChildLifetime::kEndsWithDaemon) {
    rc = spawnTiedChild(&pid, name.c_str(), writeEnd, argv.data(), env.data());
  } else {
    SpawnSetup setup;
    rc = prepare(setup, writeEnd);
    if (rc == 0) {
      rc = ::posix_spawnp(&pid, name.c_str(), &setup.actions, &setup.attr, argv.data(), env.data());
    }
  }
  if (rc != 0) return fail(startError(name, rc));
  // Spawning outside the lock keeps concurrent starts apart; a child that a stop could not see
  // yet is ended here instead.
  MutexLock lock(reg.mu);
  reg.running.push_back({pid, name});
  if (reg.refusing) ::kill(-pid, SIGTERM);
  return pid;
}

// Everything the child writes until the pipe's end: the first kMaxLoggedOutput bytes, then
// kOutputTruncatedMark on a line of its own when more came. The rest is still read, so the
// child never blocks on a full pipe.
std::string readOutput(int readEnd) {
  std::string output;
  bool truncated = false;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(readEnd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t room = kMaxLoggedOutput - std::min(output.size(), kMaxLoggedOutput);
    const auto got = static_cast<std::size_t>(n);
    truncated = truncated || got > room;
    output.append(buf, std::min(room, got));
  }
  if (truncated) {
    if (!output.ends_with('\n')) output.push_back('\n');
    output.append(kOutputTruncatedMark);
  }
  return output;
}

// Waits for `pid` to end and reaps it: the outcome and exit status of `run`.
void waitForChild(pid_t pid, HostCommandRun& run) {
  // Wait for the end without reaping, forget the child, then reap: until then its pid (and
  // group) cannot be reused, so a stop that signals it reaches this child alone.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  forgetChild(pid);
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    run.status = fail("wait: " + systemReason(errno));
  } else if (WIFEXITED(status)) {
    run.exitStatus = WEXITSTATUS(status);
    if (run.exitStatus != 0) run.status = fail("exit status " + std::to_string(run.exitStatus));
  } else if (WIFSIGNALED(status)) {
    run.status = fail(signalText(WTERMSIG(status)));
  } else {
    run.status = fail("wait status " + std::to_string(status));
  }
}

}  // namespace

HostCommandRun runHostCommandCapturing(std::string_view program,
                                       const std::vector<std::string>& args,
                                       ChildLifetime lifetime) {
  // A NUL byte would cut the name or an argument short; refuse instead.
  bool hasNul = program.find('\0') != std::string_view::npos;
  for (const std::string& a : args) hasNul = hasNul || a.find('\0') != std::string::npos;
  if (hasNul) return {fail(startError(program, EINVAL))};

  std::string name(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(name.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env = childEnvironment();

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {fail(startError(program, errno))};
  const OwnedFD readEnd(fds[0]);
  OwnedFD writeEnd(fds[1]);
  // The child is started on this thread, which waits for it below: a parent-death signal
  // fires when the starting thread ends (core/tied_child.h).
  const Result<pid_t> pid = startChild(name, argv, env, writeEnd.get(), lifetime);
  // The parent keeps only the read end, so EOF arrives when the child (and anything it left
  // running with the descriptor) is gone.
  (void)writeEnd.close();
  if (!pid) return {fail(pid.error())};
  HostCommandRun run{{}, readOutput(readEnd.get())};
  waitForChild(*pid, run);
  // Progress drawings say nothing once the program has ended; a failed program's output is
  // logged as a failure.
  const std::string shown = withoutProgressLines(run.output);
  if (!shown.empty()) {
    logPrint(escapeChildOutput(shown), run.status ? LogPriority::kInfo : LogPriority::kFailure);
  }
  return run;
}

std::string signalName(int sig) {
  const char* descr = ::sigdescr_np(sig);
  return asciiLower(descr != nullptr ? std::string(descr) : "signal " + std::to_string(sig));
}

}  // namespace ingress
