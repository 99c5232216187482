// Test helper: a disk that takes no more, for root too: the process's file size limit.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace ingress::test {

// Runs `write` with the file size limit at `bytes` (writes beyond fail with "File too large"
// instead of raising SIGXFSZ), then puts the limit and the signal's handling back.
template <class Write>
auto withFileSizeLimit(rlim_t bytes, Write write) {
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = bytes;
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto result = write();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  return result;
}

}  // namespace ingress::test
