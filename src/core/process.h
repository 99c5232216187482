// Running a host program (systemctl, certbot, openssl).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ingress {

// Runs `program`, found by name on PATH, with `args` (no shell), and waits for it with no time
// limit. Standard input is /dev/null; standard output and standard error are captured
// together and, when not empty, written to the log as one entry before the outcome is looked
// at (only its first 1 MiB; the rest is read and dropped). The child inherits the working
// directory and the environment without DAEMON_KEY, no descriptor other than 0, 1 and 2, and
// starts with no signal blocked and every signal at its default action.
//
// Fails with "exit status N" for a non-zero exit, "signal: NAME" for a child ended by a signal
// (lower-case description, e.g. "signal: killed"), or the reason the program could not be
// started (e.g. `exec "certbot": executable file not found in PATH`, or
// `exec "NAME": Invalid argument` when the name or an argument holds a NUL byte).
// Safe to call from many threads at once.
Status runHostCommand(std::string_view program, const std::vector<std::string>& args);

// What a finished host command left behind, for callers that tell failures apart by what the
// program said.
struct HostCommandRun {
  Status status;         // as runHostCommand returns it
  std::string output;    // the combined output, as logged
  int exitStatus = -1;   // when the program ran and exited; -1 otherwise
};

// runHostCommand, also handing back the output and the exit status.
HostCommandRun runHostCommandCapturing(std::string_view program,
                                       const std::vector<std::string>& args);

}  // namespace ingress
