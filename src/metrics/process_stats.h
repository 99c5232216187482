// The daemon process's own figures, read from /proc at scrape time.
#pragma once

#include <optional>

namespace ingress {

struct ProcessStats {
  double cpuSeconds = 0;       // user and system time
  double residentBytes = 0;    // resident set size
  double virtualBytes = 0;     // virtual memory size
  double startTime = 0;        // seconds since the Unix epoch
  double openDescriptors = 0;  // entries of /proc/self/fd
  double descriptorLimit = 0;  // RLIMIT_NOFILE, soft
};

// The figures of the calling process; nullopt when /proc cannot be read.
std::optional<ProcessStats> readProcessStats();

}  // namespace ingress
