/*
 * Converts between RFC 3339 text and a Timestamp, which holds seconds since 1970 in UTC,
 * nanoseconds, and the zone offset in seconds it is shown in. Parsing subtracts the offset and
 * formatting adds it back, so the instant and its local reading stay apart. Both go through day
 * counts: daysFromCivil and civilFromDays are inverses, and floorDiv splits seconds into day and
 * time of day, also before 1970. Adding years and naming files build on the same steps.
 */
#include "core/timestamp.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace ingress {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

bool isLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, as it indexes the table; callers check it first or take it from
// civilFromDays.
int daysInMonth(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12, day 1..31).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // The year is counted from March, so a leap day falls at its end and January and February belong
  // to the year before. 1970-01-01 becomes year 1969, day 306: era 4, yoe 369, doe 135080, and
  // 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399: y = -1 gives era -1 and
  // yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

// Undoes daysFromCivil: day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which is 1
// January, and the year goes up by one to 1970.
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last day of an era, 146096, gives 145999 /
  // 365 = 399; without the final term it would be 146000 / 365 = 400, a year too far.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Rounds down where C++ division rounds toward zero. Second -1 must fall on day -1 with 86399
// seconds gone, not on day 0 with a negative time.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The value of the decimal digits text[pos, pos+n), or -1 when one is not a digit.
int digits(std::string_view text, std::size_t pos, std::size_t n) {
  // The caller makes sure that pos + n lies within the text; nothing here checks it.
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::unexpected<Error> parseError(std::string_view text, std::string_view why) {
  std::string msg = "parsing time \"";
  msg.append(text).append("\": ").append(why);
  return fail(std::move(msg));
}

std::string format(const Timestamp& t, bool withFraction) {
  const std::int64_t local = t.seconds + t.offset;
  const std::int64_t days = floorDiv(local, kSecondsPerDay);
  const std::int64_t sod = local - days * kSecondsPerDay;
  const Civil c = civilFromDays(days);

  char buf[80];
  int n =
      std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d",
                    static_cast<long long>(c.year), c.month, c.day, static_cast<int>(sod / 3600),
                    static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  // 120000000 ns prints as ".12". Since nanos is not zero, trimming stops at a digit other than 0
  // and never reaches the dot.
  if (withFraction && t.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", t.nanos);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (t.offset == 0) {
    out.push_back('Z');
  } else {
    // The sign is written separately from the absolute value, so that -1800 becomes "-00:30" and
    // does not lose its sign with the zero hour.
    const int minutes = std::abs(t.offset) / 60;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    out += buf;
  }
  return out;
}

}  // namespace

Timestamp nowUTC() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  Timestamp t;
  t.seconds = ts.tv_sec;
  t.nanos = static_cast<std::int32_t>(ts.tv_nsec);
  t.offset = 0;
  return t;
}

Result<Timestamp> parseRFC3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS is 19 bytes; at least a one-byte zone follows.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return parseError(text, "not an RFC 3339 time stamp");
  }
  const int year = digits(text, 0, 4);
  const int month = digits(text, 5, 2);
  const int day = digits(text, 8, 2);
  const int hour = digits(text, 11, 2);
  const int minute = digits(text, 14, 2);
  const int second = digits(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
    return parseError(text, "not an RFC 3339 time stamp");
  }
  // Has to come before the day check, which uses the month as a table index.
  if (month < 1 || month > 12) return parseError(text, "month out of range");
  if (day < 1 || day > daysInMonth(year, month)) return parseError(text, "day out of range");
  if (hour > 23) return parseError(text, "hour out of range");
  if (minute > 59) return parseError(text, "minute out of range");
  // A leap second, written as 60, is refused as well.
  if (second > 59) return parseError(text, "second out of range");

  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (text[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    // A dot needs at least one digit after it. Missing places then count as zeros: ".5" gives
    // 500000000.
    if (pos == start) return parseError(text, "not an RFC 3339 time stamp");
    // Digits beyond the ninth are below a nanosecond and dropped.
    for (std::size_t i = 0; i < 9; ++i) {
      nanos = nanos * 10 + (start + i < pos ? text[start + i] - '0' : 0);
    }
  }

  // Takes all that is left, so text after the zone, or no zone after a fraction, is an error.
  std::string_view zone = text.substr(pos);
  std::int32_t offset = 0;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const int oh = digits(zone, 1, 2);
    const int om = digits(zone, 4, 2);
    if (oh < 0 || om < 0) return parseError(text, "not an RFC 3339 time stamp");
    if (oh > 23 || om > 59) return parseError(text, "zone offset out of range");
    offset = (oh * 60 + om) * 60 * (zone[0] == '-' ? -1 : 1);
  } else {
    return parseError(text, "not an RFC 3339 time stamp");
  }

  Timestamp t;
  // 03:04:05+01:00 is stored as 02:04:05 UTC.
  t.seconds = daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
              second - offset;
  t.nanos = nanos;
  t.offset = offset;
  return t;
}

std::string formatRFC3339Nano(const Timestamp& t) { return format(t, true); }

std::string formatRFC3339(const Timestamp& t) { return format(t, false); }

// Counts in the stamp's own zone and keeps the local time of day. 2024-02-29 plus one year gives
// 2025-03-01, plus four gives 2028-02-29.
Timestamp addCalendarYears(const Timestamp& t, int years) {
  const std::int64_t local = t.seconds + t.offset;
  const std::int64_t days = floorDiv(local, kSecondsPerDay);
  const std::int64_t sod = local - days * kSecondsPerDay;
  Civil c = civilFromDays(days);
  c.year += years;
  std::int64_t newDays;
  if (c.day > daysInMonth(c.year, c.month)) {
    // Only 29 February can be missing; it becomes the day after 28 February.
    newDays = daysFromCivil(c.year, c.month, daysInMonth(c.year, c.month)) + 1;
  } else {
    newDays = daysFromCivil(c.year, c.month, c.day);
  }
  Timestamp out = t;
  out.seconds = newDays * kSecondsPerDay + sod - t.offset;
  return out;
}

std::string secondsText(std::chrono::milliseconds d) {
  std::string text = std::to_string(d.count() / 1000);
  if (const long long ms = d.count() % 1000; ms != 0) {
    // Adding 1000 keeps leading zeros: 1050 ms leaves 50, then "1050", "050" and "05", so the text
    // is "1.05".
    std::string fraction = std::to_string(1000 + ms).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

// Gives names such as 20260102T030405.000000000Z. The fraction keeps all nine digits, so names
// with four-digit years sort by time. Clearing the offset changes only the reading, not the
// instant.
std::string fileNameStamp(const Timestamp& t) {
  Timestamp utc = t;
  utc.offset = 0;
  std::string out;
  for (char c : formatRFC3339(utc)) {
    if (c != '-' && c != ':' && c != 'Z') out.push_back(c);
  }
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%09dZ", static_cast<int>(utc.nanos));
  return out + fraction;
}

}  // namespace ingress
