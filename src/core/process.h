// Running a host program (systemctl, certbot, openssl). The values a run takes and gives are
// in core/child_types.h, which Host hands to the features that may not run programs themselves.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/child_types.h"
#include "core/error.h"

namespace ingress {

// How much of a child's output is logged, and the last line of an entry that was cut there.
inline constexpr std::size_t kMaxLoggedOutput = 1 << 20;
inline constexpr std::string_view kOutputTruncatedMark = "[output truncated at 1 MiB]";

// Runs `program`, found by name on PATH, with `args` (no shell), and waits for it with no time
// limit. Standard input is /dev/null; standard output and standard error are captured
// together and, less its progress lines (withoutProgressLines), written to the log as one
// entry (escapeChildOutput) when anything is left, before the outcome is looked at; a failed
// program's entry is a failure (LogPriority::kFailure). Only the first kMaxLoggedOutput bytes are
// kept; the rest is read and dropped, and the entry then ends with a line of its own,
// kOutputTruncatedMark. The child inherits the working directory and the environment without
// DAEMON_KEY, no descriptor other than 0, 1 and 2, and starts with no signal blocked and every
// signal at its default action.
//
// Fails with "exit status N" for a non-zero exit, "signal: NAME" for a child ended by a signal
// (lower-case description, e.g. "signal: killed"), or the reason the program could not be
// started (e.g. `exec "certbot": executable file not found in PATH`, or
// `exec "NAME": Invalid argument` when the name or an argument holds a NUL byte).
// Each child leads a process group of its own, so that ending it (below) also ends what it
// started. Once refuseNewChildren() has been called, fails at once with
// `exec "NAME": the daemon is stopping`.
// Safe to call from many threads at once.
Status runHostCommand(std::string_view program, const std::vector<std::string>& args,
                      ChildLifetime lifetime = ChildLifetime::kMayOutlive);

// A child started by runHostCommand that has not been waited for yet.
struct RunningChild {
  pid_t pid;
  std::string program;
};

// The children running now, oldest first.
std::vector<RunningChild> runningChildren();

// Sends `sig` to every running child's process group and returns the children signalled.
// A child is forgotten before it is reaped, so a signal never reaches a recycled pid.
// Async-signal-unsafe (takes a lock); safe from any thread.
std::vector<RunningChild> signalRunningChildren(int sig);

// runHostCommand, also handing back the output and the exit status.
HostCommandRun runHostCommandCapturing(std::string_view program,
                                       const std::vector<std::string>& args,
                                       ChildLifetime lifetime = ChildLifetime::kMayOutlive);

// The system's description of signal `sig` in lower case ("terminated"), or "signal <n>" for
// one without a description.
std::string signalName(int sig);

}  // namespace ingress
