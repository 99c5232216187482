// The rules a fallback site's upgrade keeps to at the certificate authority: when certbot may
// run again after failures, how many failures one name may have within an hour, and what
// certbot's output says of the authority's rate limits. Pure functions of their arguments.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ingress {

using UpgradeTime = std::chrono::sys_seconds;

// Let's Encrypt allows 5 failed validations per name (and account) within any hour.
inline constexpr std::size_t kFailuresPerNamePerWindow = 5;
inline constexpr std::chrono::seconds kFailureWindow = std::chrono::hours(1);
// A rate-limit refusal that names no time is waited out at least this long: the shortest
// window of the authority's limits.
inline constexpr std::chrono::seconds kRateLimitWait = std::chrono::hours(1);
// A site still on its fallback this long after it was recorded is no longer attempted.
inline constexpr std::chrono::seconds kUpgradeGivesUpAfter = std::chrono::days(30);

// The pause after the `failures`-th failed certbot run of a site (1 for the first):
// schedule[failures - 1], its last step for every failure past its end; none (0) for no
// failure or an empty schedule.
std::chrono::seconds upgradePause(const std::vector<std::chrono::seconds>& schedule,
                                  std::int64_t failures);

// When certbot may run again for a name whose certbot failures ended at `failures` (oldest
// first) without that name going past kFailuresPerNamePerWindow failures within any
// kFailureWindow: `now` while fewer lie within the window before `now`, else the moment the
// oldest of the last kFailuresPerNamePerWindow leaves it.
UpgradeTime failureBudgetFrees(const std::vector<UpgradeTime>& failures, UpgradeTime now);

// `failures` without those that left the window before `now`.
std::vector<UpgradeTime> failuresWithinWindow(const std::vector<UpgradeTime>& failures,
                                              UpgradeTime now);

// What certbot's output says of a refusal for a rate limit.
struct RateLimit {
  // The latest "retry after <time>" it gives ("2025-01-15T17:34:20Z", or the authority's
  // "2025-01-15 17:34:20 UTC"), if any.
  std::optional<UpgradeTime> retryAfter;
};

// The rate limit certbot's `output` reports: any of "rateLimited" (the ACME error type),
// "rate limit", "rate-limit" or "too many " (Let's Encrypt's "too many failed authorizations",
// "too many certificates", "There were too many requests of a given type"), in any letter
// case. nullopt when it reports none.
std::optional<RateLimit> rateLimitIn(std::string_view output);

// When a name refused for `limit` at `now` may be asked for again: its retry-after time when
// that lies ahead, else `now` plus kRateLimitWait.
UpgradeTime rateLimitEnds(const RateLimit& limit, UpgradeTime now);

}  // namespace ingress
