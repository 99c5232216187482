// The test's side of the fault injector (inject.cpp): the control page it shares with the
// daemon, and the settings that preload the injector into a daemon.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "faults/fault_control.h"
#include "support/e2e.h"

namespace ingress::test {

class FaultInjector {
 public:
  FaultInjector();
  ~FaultInjector();
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;

  // Settings for a Daemon: the injector preloaded, counting only calls on files under `root`.
  Env daemonEnv(const std::string& root) const;
  // True once the injector has loaded into the process `pid`.
  bool loadedInto(pid_t pid) const;

  // From now on the daemon's calls are counted from 1 and recorded; the action is taken at
  // call `target`.
  void arm(faults::FaultAction action, int target = 0, int error = 0);
  // Stops counting; the counts and records stay readable.
  void disarm();
  int counted() const;
  // The counted call at which the action was taken, 0 when none was.
  int actedOn() const;
  // The text of counted call `n` (1-based), e.g. "fsync /tmp/.../shop.conf".
  std::string call(int n) const;

 private:
  TempDir dir_;
  faults::FaultControl* page_ = nullptr;
};

}  // namespace ingress::test
