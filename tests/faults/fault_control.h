// The page that a test shares with the fault injector (inject.cpp) preloaded into the daemon:
// the test arms it with an action for the Nth counted call, the injector counts the calls and
// writes down each one it counted. One file, mapped by both processes; every field an aligned
// 32-bit word read and written with atomic operations.
#pragma once

#include <cstdint>

namespace ingress::faults {

// The environment that turns the injector on in the daemon (LD_PRELOAD names the library).
// The injector takes these and LD_PRELOAD out of the daemon's environment as it loads, so no
// child of the daemon carries it.
inline constexpr const char* kControlFileVariable = "INGRESS_FAULTS_CONTROL";  // this page
inline constexpr const char* kRootVariable = "INGRESS_FAULTS_ROOT";  // only calls under it count

inline constexpr std::uint32_t kControlMagic = 0x46544c31;  // "FTL1"
inline constexpr int kMaxRecordedCalls = 512;
inline constexpr int kCallTextSize = 200;

enum FaultAction : std::int32_t {
  kCountOnly = 0,   // count and record, change nothing
  kFailCall = 1,    // the target call fails with `error`, doing nothing (close: closes first)
  kKillBefore = 2,  // SIGKILL instead of the target call
  kKillAfter = 3,   // SIGKILL right after the target call returned
};

struct FaultControl {
  std::uint32_t magic;
  std::int32_t loadedPid;  // the daemon's process id, once the injector loaded into it
  std::int32_t armed;      // 0: every call passes through uncounted
  std::int32_t action;     // a FaultAction
  std::int32_t target;     // the counted call (1-based) that the action is for
  std::int32_t error;      // errno for kFailCall
  std::int32_t counted;    // calls counted since arming
  std::int32_t actedOn;    // the counted call the action was taken at, 0 before
  // The first kMaxRecordedCalls calls counted, e.g. "fsync <path>", NUL-terminated.
  char calls[kMaxRecordedCalls][kCallTextSize];
};

}  // namespace ingress::faults
