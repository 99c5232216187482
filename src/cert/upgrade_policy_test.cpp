/*
 * Checks the back-off, failure-budget and rate-limit rules on fixed times, so no result depends on
 * the real clock or on a certbot run. Each test walks a table and attaches the row's label or
 * count to its checks, so a failure tells which row broke. In the rate-limit test the parsed limit
 * goes straight on to rateLimitEnds, which checks reading a time and waiting for it together.
 */
#include "cert/upgrade_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/timestamp.h"

namespace ingress {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

UpgradeTime at(const std::string& rfc3339) {
  return UpgradeTime(seconds(parseRFC3339(rfc3339).value().seconds));
}

TEST(UpgradePolicyTest, PauseAfterEachFailureFollowsTheScheduleThenRepeatsItsLastStep) {
  const std::vector<seconds> schedule{minutes(1), minutes(10), minutes(100), hours(24)};
  // Zero failures must return before the index failures - 1 is formed. Failure 4 takes the last of
  // the four steps (index 3), and 30 is capped to 4, so it gets the same 24 hours.
  const std::pair<std::int64_t, seconds> cases[] = {
      {0, seconds(0)},   {1, minutes(1)}, {2, minutes(10)},
      {3, minutes(100)}, {4, hours(24)},  {30, hours(24)},
  };
  for (const auto& [failures, pause] : cases) {
    EXPECT_EQ(upgradePause(schedule, failures), pause) << failures;
  }
  // An empty schedule has no last step to repeat, so even a third failure brings no pause.
  EXPECT_EQ(upgradePause({}, 3), seconds(0));
}

TEST(UpgradePolicyTest, FiveFailuresWithinAnHourHoldTheNameUntilTheOldestLeavesIt) {
  const UpgradeTime now = at("2027-03-01T12:00:00Z");
  struct Case {
    std::string name;
    std::vector<UpgradeTime> failures;
    UpgradeTime frees;
  };
  auto ago = [now](seconds s) { return now - s; };
  // A failure counts while its time plus one hour is later than now. The oldest of five, 50
  // minutes back, therefore leaves at now + 10 minutes; one exactly 60 minutes back is out, and
  // the four left do not hold the name. In the unsorted row the sorted list starts with 55 and 50
  // minutes, and index 6 - 5 = 1 picks the 50. Index 1 of the list as given would pick the 55 and
  // free the name after only five minutes.
  const Case cases[] = {
      {"none", {}, now},
      {"four within the hour",
       {ago(minutes(50)), ago(minutes(40)), ago(minutes(2)), ago(seconds(1))},
       now},
      {"five within the hour: the oldest leaves it in ten minutes",
       {ago(minutes(50)), ago(minutes(40)), ago(minutes(30)), ago(minutes(2)), ago(seconds(1))},
       now + minutes(10)},
      {"five, the oldest exactly an hour ago: already out",
       {ago(hours(1)), ago(minutes(40)), ago(minutes(30)), ago(minutes(2)), ago(seconds(1))},
       now},
      {"six in any order: the fifth newest decides",
       {ago(seconds(1)), ago(minutes(55)), ago(minutes(50)), ago(minutes(40)), ago(minutes(30)),
        ago(minutes(2))},
       now + minutes(10)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureBudgetFrees(c.failures, now), c.frees) << c.name;
  }
  // The 70-minute entry is dropped and the other two come back oldest first, the order
  // failureBudgetFrees needs for its index.
  EXPECT_EQ(failuresWithinWindow({ago(minutes(70)), ago(minutes(1)), ago(minutes(59))}, now),
            (std::vector<UpgradeTime>{ago(minutes(59)), ago(minutes(1))}));
}

TEST(UpgradePolicyTest, RateLimitsAsCertbotPrintsThem) {
  const UpgradeTime now = at("2027-03-01T10:00:00Z");
  struct Case {
    std::string name;
    std::string output;
    bool limited;
    std::optional<UpgradeTime> retryAfter;
  };
  // The words "retry after" alone do not make a limit: the row with two times counts because of
  // its "rateLimited". A time that cannot be read, such as "soon", still leaves a limit, just one
  // without a time.
  const Case cases[] = {
      {"the authority's failed-validation limit, with its retry time",
       "An unexpected error occurred:\n"
       "too many failed authorizations (5) for \"shop.example.com\" in the last 1h0m0s, retry "
       "after 2027-03-01 11:02:03 UTC: see "
       "https://letsencrypt.org/docs/rate-limits/#authorization-failures-per-hostname-per-account\n"
       "Ask for help or search for solutions at https://community.letsencrypt.org. See the "
       "logfile /var/log/letsencrypt/letsencrypt.log or re-run Certbot with -v for more details.\n",
       true, at("2027-03-01T11:02:03Z")},
      {"a retry time in RFC 3339",
       "An unexpected error occurred:\nError creating new order :: too many certificates (5) "
       "already issued for this exact set of domains in the last 168 hours: shop.example.com, "
       "retry after 2027-03-02T08:23:51Z: see https://letsencrypt.org/docs/rate-limits/\n",
       true, at("2027-03-02T08:23:51Z")},
      {"two retry times: the later one",
       "retry after 2027-03-01T10:30:00Z ... Retry After 2027-03-01 12:00:00 UTC: rateLimited\n",
       true, at("2027-03-01T12:00:00Z")},
      {"an older message without a time",
       "An unexpected error occurred:\nError creating new order :: too many failed "
       "authorizations recently: see https://letsencrypt.org/docs/failed-validation-limit/\n",
       true, std::nullopt},
      {"the error type's own description", "There were too many requests of a given type\n", true,
       std::nullopt},
      {"the error type", "urn:ietf:params:acme:error:rateLimited :: slow down\n", true,
       std::nullopt},
      {"a time that does not parse", "rate limit reached, retry after soon\n", true, std::nullopt},
      {"a validation failure",
       "Certbot failed to authenticate some domains (authenticator: standalone). The "
       "Certificate Authority reported these problems:\n  Domain: shop.example.com\n  Type:   "
       "dns\n  Detail: DNS problem: NXDOMAIN looking up A for shop.example.com - check that a "
       "DNS record exists for this domain\n",
       false, std::nullopt},
      {"nothing", "", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<RateLimit> limit = rateLimitIn(c.output);
    ASSERT_EQ(limit.has_value(), c.limited);
    if (!limit) continue;
    EXPECT_EQ(limit->retryAfter, c.retryAfter);
    // value_or agrees with rateLimitEnds because each retry time in the table lies after 10:00; a
    // row with an earlier time would have to expect now plus one hour.
    EXPECT_EQ(rateLimitEnds(*limit, now), c.retryAfter.value_or(now + hours(1)));
  }
  // A retry time already past is waited out as one without a time.
  EXPECT_EQ(rateLimitEnds({.retryAfter = now - minutes(1)}, now), now + hours(1));
}

}  // namespace
}  // namespace ingress
