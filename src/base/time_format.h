// RFC 3339 times in UTC and Unix seconds, with the civil calendar computed
// here (no C library time functions, which differ between hosts and are not
// thread-safe everywhere).
//
// A system_clock time point holds nanoseconds in a signed 64-bit count, so it
// spans roughly the years 1677 to 2262. Parsing and conversion refuse times
// outside that span instead of wrapping around.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

using TimePoint = std::chrono::system_clock::time_point;

// "2026-03-01T08:00:00Z": UTC, whole seconds. A time between two seconds is
// written as the earlier second (also before 1970).
std::string formatRFC3339(TimePoint t);

// As formatRFC3339, followed by "." and up to nine fraction digits with
// trailing zeros dropped; no fraction at all when the time is a whole second
// ("2026-03-01T08:00:00.5Z", "2026-03-01T08:00:00Z").
std::string formatRFC3339Nano(TimePoint t);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)". "T" and "Z" must be
// upper case; the fraction has at least one digit and digits beyond the
// ninth are dropped; the date must exist (no February 30), hours 00-23,
// minutes and seconds 00-59 (no leap second), offsets up to 23:59.
Result<TimePoint> parseRFC3339(std::string_view text);

// Whole seconds since 1970-01-01T00:00:00Z, rounded toward the past.
int64_t toUnixSeconds(TimePoint t);

// The time point of a Unix second; refused when it lies outside the range of
// a time point (see above), as a number from outside input can.
Result<TimePoint> fromUnixSeconds(int64_t seconds);

}  // namespace base
