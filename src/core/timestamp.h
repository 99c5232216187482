// Time stamps as the daemon writes them: RFC 3339, keeping a zone offset and nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ingress {

struct Timestamp {
  // The zero time: 0001-01-01T00:00:00Z.
  static constexpr std::int64_t kZeroSeconds = -62135596800;

  std::int64_t seconds = kZeroSeconds;  // since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;               // 0 .. 999999999
  std::int32_t offset = 0;              // zone offset east of UTC, in seconds; 0 is written "Z"

  bool isZero() const { return seconds == kZeroSeconds && nanos == 0; }
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The current time in UTC.
Timestamp nowUTC();

// Parses "YYYY-MM-DDTHH:MM:SS[.F...]Z" or with "+HH:MM"/"-HH:MM" ("T" and "Z" in either case).
// A fraction longer than nine digits is cut to nanoseconds. Fields out of range fail.
Result<Timestamp> parseRFC3339(std::string_view text);

// RFC 3339 in the time stamp's own zone with as many fraction digits as needed (none for a
// whole second, trailing zeros dropped), e.g. "2025-01-02T03:04:05.5+02:00".
std::string formatRFC3339Nano(const Timestamp& t);

// RFC 3339 with whole seconds, e.g. "2026-12-16T02:09:32Z".
std::string formatRFC3339(const Timestamp& t);

// t plus `years` calendar years in its own zone: same month, day and time of day; a date that
// does not exist in the target year rolls forward (29 February becomes 1 March).
Timestamp addCalendarYears(const Timestamp& t, int years);

// `t` in UTC for a file name: "20260102T030405.123456789Z" (sorts by time, holds no ":").
std::string fileNameStamp(const Timestamp& t);

// A duration in seconds for a log line: "5", "0.25", "12.5" (milliseconds shown, trailing
// zeros dropped).
std::string secondsText(std::chrono::milliseconds d);

}  // namespace ingress
