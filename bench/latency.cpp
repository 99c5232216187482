/*
 * Sorts the samples and picks percentiles by nearest rank, so each result is a measured value
 * rather than an interpolated one.
 */
#include "latency.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ingress::bench {

namespace {

// Needs sorted input with at least one element. For 10 samples, 0.99 gives ceil(9.9) = 10 and so
// index 9, and 0.50 gives index 4.
double rank(const std::vector<double>& sorted, double p) {
  const auto n = static_cast<double>(sorted.size());
  const auto at = static_cast<std::size_t>(std::max(1.0, std::ceil(p * n))) - 1;
  return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace

Summary summarize(std::vector<double> samples) {
  Summary s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  s.count = samples.size();
  s.p50 = rank(samples, 0.50);
  s.p99 = rank(samples, 0.99);
  return s;
}

std::string formatSummary(const std::string& name, const Summary& s) {
  char line[160];
  std::snprintf(line, sizeof line, "%s_p50_ms=%.3f\n%s_p99_ms=%.3f\n", name.c_str(), s.p50,
                name.c_str(), s.p99);
  return line;
}

}  // namespace ingress::bench
