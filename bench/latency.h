// Timing one operation many times and summarising the samples.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace ingress::bench {

// Milliseconds since `start` on the steady clock.
inline double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

struct Summary {
  std::size_t count = 0;
  double p50 = 0;  // milliseconds, nearest rank
  double p99 = 0;
};

// Percentiles of `samples` (milliseconds); all zero for no samples.
Summary summarize(std::vector<double> samples);

// "<name>_p50_ms=<v>\n<name>_p99_ms=<v>\n", the lines scripts/bench reads.
std::string formatSummary(const std::string& name, const Summary& s);

}  // namespace ingress::bench
