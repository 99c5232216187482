#include "cert/upgrade_policy.h"

#include <algorithm>
#include <string>

#include "core/ascii.h"
#include "core/timestamp.h"

namespace ingress {
namespace {

constexpr std::string_view kRetryAfter = "retry after ";

// The time written at the start of `text`, as RFC 3339 or as "YYYY-MM-DD HH:MM:SS UTC".
std::optional<UpgradeTime> timeAt(std::string_view text) {
  std::string stamp(text.substr(0, std::min<std::size_t>(text.size(), 40)));
  // "2025-01-15 17:34:20 UTC" is RFC 3339 once "T" and "Z" stand in for the blank and the zone.
  if (stamp.size() >= 23 && stamp[10] == ' ' && stamp.compare(19, 4, " UTC") == 0) {
    stamp = stamp.substr(0, 10) + "T" + stamp.substr(11, 8) + "Z";
  } else {
    const std::size_t end = stamp.find_first_of(" \t\r\n,;");
    stamp = stamp.substr(0, end);
    // The authority ends the clause with a colon: "retry after <time>: see <URL>".
    while (!stamp.empty() && (stamp.back() == ':' || stamp.back() == '.')) stamp.pop_back();
  }
  auto parsed = parseRFC3339(stamp);
  if (!parsed) return std::nullopt;
  // The zone's offset is part of what parseRFC3339 read; seconds are since the epoch in UTC.
  return UpgradeTime(std::chrono::seconds(parsed->seconds));
}

}  // namespace

std::chrono::seconds upgradePause(const std::vector<std::chrono::seconds>& schedule,
                                  std::int64_t failures) {
  if (failures <= 0 || schedule.empty()) return std::chrono::seconds(0);
  const auto step = std::min<std::size_t>(static_cast<std::size_t>(failures), schedule.size());
  return schedule[step - 1];
}

std::vector<UpgradeTime> failuresWithinWindow(const std::vector<UpgradeTime>& failures,
                                              UpgradeTime now) {
  std::vector<UpgradeTime> kept;
  for (UpgradeTime t : failures) {
    if (t + kFailureWindow > now) kept.push_back(t);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

UpgradeTime failureBudgetFrees(const std::vector<UpgradeTime>& failures, UpgradeTime now) {
  const std::vector<UpgradeTime> recent = failuresWithinWindow(failures, now);
  if (recent.size() < kFailuresPerNamePerWindow) return now;
  return recent[recent.size() - kFailuresPerNamePerWindow] + kFailureWindow;
}

std::optional<RateLimit> rateLimitIn(std::string_view output) {
  const std::string lower = asciiLower(std::string(output));
  const bool limited = lower.find("ratelimited") != std::string::npos ||
                       lower.find("rate limit") != std::string::npos ||
                       lower.find("rate-limit") != std::string::npos ||
                       lower.find("too many ") != std::string::npos;
  if (!limited) return std::nullopt;
  RateLimit limit;
  for (std::size_t at = lower.find(kRetryAfter); at != std::string::npos;
       at = lower.find(kRetryAfter, at + 1)) {
    const auto when = timeAt(output.substr(at + kRetryAfter.size()));
    if (when && (!limit.retryAfter || *when > *limit.retryAfter)) limit.retryAfter = when;
  }
  return limit;
}

UpgradeTime rateLimitEnds(const RateLimit& limit, UpgradeTime now) {
  if (limit.retryAfter && *limit.retryAfter > now) return *limit.retryAfter;
  return now + kRateLimitWait;
}

}  // namespace ingress
