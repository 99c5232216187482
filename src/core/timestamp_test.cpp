/*
 * Pins down what the time stamp functions accept, store and print, using fixed texts with known
 * answers. Texts enter through parseRFC3339 and come back out through a formatter, so a failing
 * case may lie in either half; the direct checks on seconds, nanos and offset tell the two apart.
 * The tests share no state, and the one that reads the real clock compares against bounds instead
 * of a fixed value.
 */
#include "core/timestamp.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>

namespace ingress {
namespace {

TEST(TimestampTest, ParseAndFormatRoundTrip) {
  struct Case {
    std::string in;
    std::string nano;   // formatRFC3339Nano of the parsed value
    std::string whole;  // formatRFC3339 of the parsed value
  };
  // The whole-second column is cut, not rounded: 23:59:59.999999999 stays 23:59:59. Before 1970
  // the fraction still counts forward, so 1969-12-31T23:59:59.5Z is second -1 plus 500000000
  // nanoseconds. A zero offset of either sign prints as Z.
  const Case cases[] = {
      {"2025-01-02T03:04:05.500+02:00", "2025-01-02T03:04:05.5+02:00", "2025-01-02T03:04:05+02:00"},
      {"2025-01-02T03:04:05+00:00", "2025-01-02T03:04:05Z", "2025-01-02T03:04:05Z"},
      {"2025-01-02T03:04:05-00:00", "2025-01-02T03:04:05Z", "2025-01-02T03:04:05Z"},
      {"2025-01-02t03:04:05.000z", "2025-01-02T03:04:05Z", "2025-01-02T03:04:05Z"},
      {"2025-01-02T03:04:05.1234567891Z", "2025-01-02T03:04:05.123456789Z", "2025-01-02T03:04:05Z"},
      {"2025-01-02T03:04:05.000000001-09:30", "2025-01-02T03:04:05.000000001-09:30",
       "2025-01-02T03:04:05-09:30"},
      {"2024-02-29T23:59:59.999999999+23:59", "2024-02-29T23:59:59.999999999+23:59",
       "2024-02-29T23:59:59+23:59"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"0000-03-01T00:00:00Z", "0000-03-01T00:00:00Z", "0000-03-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    auto t = parseRFC3339(c.in);
    // Stops here on a failed parse, because the next checks dereference t.
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(formatRFC3339Nano(*t), c.nano) << c.in;
    EXPECT_EQ(formatRFC3339(*t), c.whole) << c.in;
  }
}

TEST(TimestampTest, ParseKeepsTheInstantAndTheZone) {
  auto t = parseRFC3339("2025-01-02T03:04:05.25+02:00");
  ASSERT_TRUE(t);
  // The large literal is 03:04:05 read as if it were UTC; taking off the two-hour offset gives the
  // stored instant.
  EXPECT_EQ(t->seconds, 1735787045 - 2 * 3600);  // 2025-01-02T01:04:05Z
  EXPECT_EQ(t->nanos, 250000000);
  EXPECT_EQ(t->offset, 7200);

  auto west = parseRFC3339("1970-01-01T00:00:00-01:30");
  ASSERT_TRUE(west);
  // Midnight in a zone 01:30 west of UTC is 01:30 in UTC, so the instant is positive while the
  // offset is negative.
  EXPECT_EQ(west->seconds, 5400);
  EXPECT_EQ(west->offset, -5400);

  auto zero = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->isZero());
  // Equality also covers the offset, which isZero ignores.
  EXPECT_EQ(*zero, Timestamp{});
}

TEST(TimestampTest, ParseRejectsMalformedOrOutOfRange) {
  // Several entries sit one step past an accepted value, such as +24:00 against +23:59.
  const char* cases[] = {
      "",
      "2025-01-02",
      "2025-01-02T03:04:05",   // no zone
      "2025-02-30T00:00:00Z",  // no such day
      "2023-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",  // century, not a leap year
      "2025-04-31T00:00:00Z",
      "2025-00-10T00:00:00Z",
      "2025-13-10T00:00:00Z",
      "2025-01-00T00:00:00Z",
      "2025-01-02T24:00:00Z",
      "2025-01-02T23:60:00Z",
      "2025-01-02T23:59:60Z",  // leap seconds are not accepted
      "25-01-02T03:04:05Z",    // two-digit year
      "02025-01-02T03:04:05Z",
      "2025-1-02T03:04:05Z",
      "2025-01-02 03:04:05Z",
      "2025-01-02T03:04:05.Z",  // point without digits
      "2025-01-02T03:04:05,5Z",
      "2025-01-02T03:04:05+2:00",
      "2025-01-02T03:04:05+0200",
      "2025-01-02T03:04:05+24:00",
      "2025-01-02T03:04:05+01:60",
      "2025-01-02T03:04:05+01:00:00",
      "2025-01-02T03:04:05ZZ",
      "2025-01-02T03:04:05Z ",
      " 2025-01-02T03:04:05Z",
      "+025-01-02T03:04:05Z",
      "2025-01-02T03:04:-5Z",
      "2025-01-02T03:04:05UTC",
  };
  for (const char* in : cases) {
    auto t = parseRFC3339(in);
    EXPECT_FALSE(t) << '"' << in << "\" parsed as " << (t ? formatRFC3339Nano(*t) : "");
  }
}

TEST(TimestampTest, ZeroTimeFormatsAsYearOne) {
  EXPECT_EQ(formatRFC3339Nano(Timestamp{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339(Timestamp{}), "0001-01-01T00:00:00Z");
}

TEST(TimestampTest, NowIsUTCAndCurrent) {
  // The same clock as nowUTC: time() reads a coarse clock that may still show the previous
  // second when the precise one has moved on.
  const auto seconds = [] {
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  };
  // Reading the clock on both sides brackets nowUTC, so a second ticking over in between does no
  // harm.
  const std::time_t before = seconds();
  Timestamp t = nowUTC();
  const std::time_t after = seconds();
  EXPECT_EQ(t.offset, 0);
  EXPECT_GE(t.seconds, before);
  EXPECT_LE(t.seconds, after);
  EXPECT_GE(t.nanos, 0);
  EXPECT_LT(t.nanos, 1000000000);
}

TEST(TimestampTest, AddCalendarYears) {
  struct Case {
    std::string in;
    int years;
    std::string want;
  };
  // Adding a fixed 365 days would fail here: from 2027-03-01 it lands on 2028-02-29. Working in
  // UTC would fail too: 2028-03-01T00:30+01:00 is 29 February 23:30 in UTC, which rolls to 1 March
  // 23:30 and reads as 2 March in the zone.
  const Case cases[] = {
      {"2028-02-29T10:00:00Z", 1, "2029-03-01T10:00:00Z"},
      {"2027-03-01T00:00:00Z", 1, "2028-03-01T00:00:00Z"},
      {"2027-02-28T23:59:59.5Z", 1, "2028-02-28T23:59:59.5Z"},
      {"2028-02-29T10:00:00Z", 4, "2032-02-29T10:00:00Z"},
      {"2099-02-28T00:00:00Z", 1, "2100-02-28T00:00:00Z"},
      {"2025-12-31T23:00:00Z", 1, "2026-12-31T23:00:00Z"},
      // The calendar of the stamp's own zone decides: this is 29 February there.
      {"2028-02-29T00:30:00+01:00", 1, "2029-03-01T00:30:00+01:00"},
      // ...and 1 March here, although it is 29 February in UTC.
      {"2028-03-01T00:30:00+01:00", 1, "2029-03-01T00:30:00+01:00"},
      {"2028-02-28T23:30:00-01:00", 1, "2029-02-28T23:30:00-01:00"},
      {"2029-03-01T10:00:00Z", -1, "2028-03-01T10:00:00Z"},
  };
  for (const Case& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    // Comparing text checks the date, the kept fraction and the kept zone together.
    EXPECT_EQ(formatRFC3339Nano(addCalendarYears(*t, c.years)), c.want) << c.in << " + " << c.years;
  }
}

}  // namespace
}  // namespace ingress
