/*
 * Pins the state file's exact text and checks that it decodes to an equal state, then damages that
 * text one spot at a time to see what survives. Both tests build on sample(), which has two names
 * and one site. The damage cases edit its encoded form, so a change to the sample or to the layout
 * can call for new search strings and counts there.
 */
#include "cert/upgrade_state.h"

#include <gtest/gtest.h>

#include <string>

#include "core/timestamp.h"

namespace ingress {
namespace {

UpgradeTime at(const std::string& rfc3339) {
  return UpgradeTime(std::chrono::seconds(parseRFC3339(rfc3339).value().seconds));
}

UpgradeState sample() {
  UpgradeState state;
  // The map key and appID must agree, or readRecord refuses the record. `stopped` is left at its
  // empty default, yet it still appears in the expected text.
  state.sites["shop"] = UpgradeRecord{.site = {.appID = "shop",
                                               .domain = "Shop.example.com",
                                               .domains = {"api.example.com"},
                                               .includeWww = true,
                                               .upstreamHost = "10.0.0.7",
                                               .upstreamPort = 3000},
                                      .siteFileDigest = siteFileDigest("server {}\n"),
                                      .failure = "exit status 1",
                                      .waitingSince = at("2027-03-01T09:00:00Z"),
                                      .recordedAt = at("2027-03-01T10:00:00Z"),
                                      .certbotFailures = 2,
                                      .certbotNotBefore = at("2027-03-01T10:10:00Z")};
  // This name is added before "api.example.com" but written after it, because the map sorts its
  // keys. Only this one has a limit, so the text shows "limited_until" both present and absent.
  state.names["shop.example.com"] =
      NameFailures{.failures = {at("2027-03-01T09:30:00Z"), at("2027-03-01T10:00:00Z")},
                   .limitedUntil = at("2027-03-01T11:00:00Z")};
  state.names["api.example.com"] = NameFailures{.failures = {at("2027-03-01T10:00:00Z")}};
  return state;
}

TEST(UpgradeStateTest, WrittenAsItIsReadBack) {
  const std::string text = encodeUpgradeState(sample());
  // The digest stands here as a literal while sample() computes it from "server {}\n", so a change
  // in the hashing or its spelling breaks this comparison too.
  EXPECT_EQ(text, R"({
  "names": {
    "api.example.com": {
      "failures": [
        "2027-03-01T10:00:00Z"
      ]
    },
    "shop.example.com": {
      "failures": [
        "2027-03-01T09:30:00Z",
        "2027-03-01T10:00:00Z"
      ],
      "limited_until": "2027-03-01T11:00:00Z"
    }
  },
  "sites": {
    "shop": {
      "site": {
        "app_id": "shop",
        "compute_private_ip": "10.0.0.7",
        "domain": "Shop.example.com",
        "domains": [
          "api.example.com"
        ],
        "include_www": true,
        "local_port": 3000
      },
      "site_file_sha256": "355da02c030cafce7f50bba6a64ec89983df42d6d1861cb9c9a8f38db15f674d",
      "failure": "exit status 1",
      "waiting_since": "2027-03-01T09:00:00Z",
      "recorded_at": "2027-03-01T10:00:00Z",
      "certbot_failures": 2,
      "certbot_not_before": "2027-03-01T10:10:00Z",
      "stopped": ""
    }
  }
})");
  const DecodedUpgradeState back = decodeUpgradeState(text);
  // The message is evaluated only when the check fails, that is, when `stopped` holds an error to
  // dereference.
  EXPECT_FALSE(back.stopped) << back.stopped->message();
  EXPECT_EQ(back.state, sample());
  EXPECT_EQ(decodeUpgradeState(encodeUpgradeState({})).state, UpgradeState{});
}

// A damaged file keeps what came before the damage, and says what stopped it.
TEST(UpgradeStateTest, DecodingStopsAtTheFirstDamage) {
  const std::string good = encodeUpgradeState(sample());
  // Changes the first occurrence only. If `from` is no longer in the text, find gives npos and
  // replace throws std::out_of_range, so an outdated pattern cannot pass unnoticed as undamaged
  // text.
  auto replaced = [&good](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    std::string stopped;
    std::size_t names;  // kept
  };
  // The count follows from the reading order. "api.example.com" is stored before the bad time in
  // "shop.example.com" is met, which leaves 1; damage within the site comes after both names,
  // which leaves 2. "G5" replaces "35" and keeps the digest at 64 characters, so it is the letter
  // that fails and not the length.
  const Case cases[] = {
      {"", "unexpected end of JSON input", 0},
      {"[]", "the state file is not a JSON object", 0},
      {R"({"names": [], "sites": {}})", "\"names\" is not an object", 0},
      {replaced("\"2027-03-01T09:30:00Z\"", "\"yesterday\""),
       "name \"shop.example.com\": \"failures\": ", 1},
      {replaced("\"10.0.0.7\"", "\"10.0.0.7; evil\""),
       "site \"shop\": \"site\" does not name the site file of \"shop\"", 2},
      {replaced("\"app_id\": \"shop\"", "\"app_id\": \"other\""),
       "site \"shop\": \"site\" does not name the site file of \"shop\"", 2},
      {replaced("\"local_port\": 3000", "\"local_port\": 0"),
       "site \"shop\": \"site\" does not name the site file of \"shop\"", 2},
      {replaced("\"site_file_sha256\": \"35", "\"site_file_sha256\": \"G5"),
       "site \"shop\": \"site_file_sha256\" is not a SHA-256 digest", 2},
      {replaced("\"recorded_at\": \"2027-03-01T10:00:00Z\"", "\"recorded_at\": null"),
       "site \"shop\": \"recorded_at\": time stamp is not a JSON string", 2},
      {replaced("\"certbot_failures\": 2", "\"certbot_failures\": -2"),
       "site \"shop\": \"certbot_failures\" is negative", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DecodedUpgradeState decoded = decodeUpgradeState(c.text);
    ASSERT_TRUE(decoded.stopped);
    // Only the start is compared, since the "yesterday" row ends in parseRFC3339's own wording.
    EXPECT_TRUE(decoded.stopped->message().starts_with(c.stopped)) << decoded.stopped->message();
    EXPECT_EQ(decoded.state.names.size(), c.names);
    // Holds for every row: the sample's only site is either the damaged entry or never reached.
    EXPECT_TRUE(decoded.state.sites.empty());
  }
}

}  // namespace
}  // namespace ingress
