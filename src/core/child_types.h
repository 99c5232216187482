// The values of running a host program (core/process.h) that the features see through Host:
// whether a child may outlive the daemon, what a finished run left behind, and whether the
// daemon still starts programs.
#pragma once

#include <string>

#include "core/error.h"

namespace ingress {

// Whether a child may go on running when the daemon ends.
enum class ChildLifetime {
  // Left to finish: cut short, certbot could leave its files half-done, and a web-server
  // restart is no harm to complete.
  kMayOutlive,
  // Killed (SIGKILL) when the daemon ends, however it ends (openssl: its work is useless
  // without the daemon, and it would go on writing a private key no one will move or remove).
  kEndsWithDaemon,
};

// What a finished host command left behind, for callers that tell failures apart by what the
// program said.
struct HostCommandRun {
  Status status;        // as runHostCommand returns it
  std::string output;   // the combined output as the program wrote it (logged escaped)
  int exitStatus = -1;  // when the program ran and exited; -1 otherwise
};

// From now on runHostCommand (core/process.h) starts no program (the daemon is stopping).
void refuseNewChildren();
// True once refuseNewChildren() has been called: work that would wait to start a program need
// not wait any longer.
bool newChildrenRefused();

}  // namespace ingress
