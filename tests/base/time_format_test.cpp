/*
 * Checks conversions between TimePoint, RFC 3339 text and Unix seconds. formatRFC3339 writes UTC
 * to the whole second, and formatRFC3339Nano adds the fraction with trailing zeros trimmed.
 * parseRFC3339 must read that output back to the same TimePoint. A day-by-day walk compares the
 * library's calendar with one computed in the test. Errors are checked by their exact text, and
 * times outside the int64 nanosecond span are refused.
 */
#include "base/time_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using base::TimePoint;

// Counts nanoseconds from the Unix epoch; the int64 limits map to 1677-09-21 and 2262-04-11 in the
// table below.
TimePoint unixNanos(int64_t ns) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

TEST(RFC3339, FormatsUtcToTheSecondAndWithTrimmedFraction) {
  struct Case {
    int64_t nanos;
    std::string seconds, nano;
  };
  // Times floor toward the past. The int64 minimum, -9223372036854775808 ns, lies in second
  // -9223372037, 0.145224192 s after that second's start, which gives the fraction shown.
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {1772352000LL * 1'000'000'000, "2026-03-01T08:00:00Z", "2026-03-01T08:00:00Z"},
      {1709251199LL * 1'000'000'000 + 500'000'000, "2024-02-29T23:59:59Z",
       "2024-02-29T23:59:59.5Z"},
      {951825600LL * 1'000'000'000 + 120'000'000, "2000-02-29T12:00:00Z",
       "2000-02-29T12:00:00.12Z"},
      {1, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000000001Z"},
      // Before 1970 a fraction still belongs to the earlier second.
      {-1, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {-14182940LL * 1'000'000'000, "1969-07-20T20:17:40Z", "1969-07-20T20:17:40Z"},
      {std::numeric_limits<int64_t>::max(), "2262-04-11T23:47:16Z",
       "2262-04-11T23:47:16.854775807Z"},
      {std::numeric_limits<int64_t>::min(), "1677-09-21T00:12:43Z",
       "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nano);
    const TimePoint t = unixNanos(c.nanos);
    EXPECT_EQ(base::formatRFC3339(t), c.seconds);
    EXPECT_EQ(base::formatRFC3339Nano(t), c.nano);
    auto back = base::parseRFC3339(c.nano);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, t);
  }
}

// Walks every day the time-point range covers with a calendar kept
// independently here, so each month length and leap rule is checked once.
TEST(RFC3339, CalendarAgreesDayByDayAcrossTheWholeRange) {
  // The span starts at 1677-09-21T00:12:43, so the first midnight inside it falls on the 22nd. The
  // loop stops when year reaches 2262 and month reaches 4, so 2262-03-31 is the last day checked,
  // ahead of the span's end on April 11.
  int64_t year = 1677, month = 9, day = 22;  // first whole day of the range
  auto monthDays = [](int64_t y, int64_t m) -> int64_t {
    // Gregorian rule: 1700, 1800, 1900, 2100 and 2200 get 28 February days, while 2000 gets 29.
    if (m == 2) return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 29 : 28;
    return m == 4 || m == 6 || m == 9 || m == 11 ? 30 : 31;
  };
  auto seconds = base::toUnixSeconds(*base::parseRFC3339("1677-09-22T00:00:00Z"));
  char want[80];
  // Each step adds exactly 86400 seconds, so the library must count every day as that long, with
  // no leap seconds.
  for (; year < 2262 || month < 4; seconds += 86400) {
    std::snprintf(want, sizeof want, "%04lld-%02lld-%02lldT00:00:00Z", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day));
    auto t = base::fromUnixSeconds(seconds);
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(base::formatRFC3339(*t), want);
    auto parsed = base::parseRFC3339(want);
    ASSERT_TRUE(parsed.ok()) << want;
    // Parsing the expected text must return the same Unix second, which checks the conversion in
    // the direction opposite to the format step.
    ASSERT_EQ(base::toUnixSeconds(*parsed), seconds) << want;
    if (++day > monthDays(year, month)) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
}

TEST(RFC3339, ParsesOffsetsAndFractions) {
  struct Case {
    std::string text;
    int64_t unixSeconds;
    int64_t nanos;  // within the second
  };
  // Offsets are subtracted to reach UTC. For example, 10:00+02:00 is 08:00Z, and 00:00-23:59 is
  // 23:59 UTC on the same day, which is 1772352000 - 8 h + 23 h 59 min. Shorter fractions are
  // scaled up, so .1234567 gives 123456700 ns.
  const std::vector<Case> cases = {
      {"2026-03-01T08:00:00Z", 1772352000, 0},
      {"2026-03-01T10:00:00+02:00", 1772352000, 0},
      {"2026-03-01T02:30:00-05:30", 1772352000, 0},
      {"2026-03-01T08:00:00+00:00", 1772352000, 0},
      {"2026-03-01T08:00:00-00:00", 1772352000, 0},
      {"2026-03-01T00:00:00-23:59", 1772352000 - 8 * 3600 + 23 * 3600 + 59 * 60, 0},
      {"2026-03-01T08:00:00.1234567Z", 1772352000, 123456700},  // event log precision
      {"2026-03-01T08:00:00.000000001Z", 1772352000, 1},
      {"2026-03-01T08:00:00.1234567891234Z", 1772352000, 123456789},  // beyond ns: dropped
      {"2026-03-01T09:00:00.5+01:00", 1772352000, 500000000},
      {"2024-02-29T23:59:59Z", 1709251199, 0},
      {"2000-02-29T12:00:00Z", 951825600, 0},
      {"1969-12-31T23:59:59.75Z", -1, 750000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = base::parseRFC3339(c.text);
    ASSERT_TRUE(t.ok()) << t.error().text();
    const TimePoint want =
        *base::fromUnixSeconds(c.unixSeconds) + std::chrono::nanoseconds(c.nanos);
    EXPECT_EQ(*t, want);
  }
}

TEST(RFC3339, RefusesMalformedAndImpossibleTimes) {
  struct Case {
    std::string text, why;
  };
  // Expected text for the shape errors in the table below.
  const std::string bad = "invalid RFC 3339 time: bad format";
  // The day checks cover month lengths and the leap rule: 2025 and 2100 have no February 29. A
  // lower-case z, or a comma after the seconds, reports a missing time zone. A lower-case t, a
  // space separator, a short field or an extra byte reports bad format. The last four cases are
  // real dates beyond the TimePoint span; two of them are one nanosecond past the int64 limits.
  const std::vector<Case> cases = {
      {"2026-02-30T00:00:00Z", "invalid RFC 3339 time: day out of range"},
      {"2025-02-29T00:00:00Z", "invalid RFC 3339 time: day out of range"},
      {"2100-02-29T00:00:00Z", "invalid RFC 3339 time: day out of range"},
      {"2026-04-31T00:00:00Z", "invalid RFC 3339 time: day out of range"},
      {"2026-01-00T00:00:00Z", "invalid RFC 3339 time: day out of range"},
      {"2026-13-01T00:00:00Z", "invalid RFC 3339 time: month out of range"},
      {"2026-00-01T00:00:00Z", "invalid RFC 3339 time: month out of range"},
      {"2026-03-01T24:00:00Z", "invalid RFC 3339 time: hour out of range"},
      {"2026-03-01T23:60:00Z", "invalid RFC 3339 time: minute out of range"},
      {"2026-03-01T23:59:60Z", "invalid RFC 3339 time: second out of range"},
      {"2026-03-01T08:00:00+24:00", "invalid RFC 3339 time: offset out of range"},
      {"2026-03-01T08:00:00+02:60", "invalid RFC 3339 time: offset out of range"},
      {"2026-03-01T08:00:00", "invalid RFC 3339 time: missing time zone"},
      {"2026-03-01T08:00:00z", "invalid RFC 3339 time: missing time zone"},
      {"2026-03-01T08:00:00.5", "invalid RFC 3339 time: missing time zone"},
      {"2026-03-01t08:00:00Z", bad},
      {"2026-03-01 08:00:00Z", bad},
      {"2026-3-01T08:00:00Z", bad},
      {"2026-03-01T8:00:00Z", bad},
      {"26-03-01T08:00:00Z", bad},
      {"+2026-03-01T08:00:00Z", bad},
      {"2026-03-01T08:00Z", bad},
      {"2026-03-01T08:00:00.Z", bad},
      {"2026-03-01T08:00:00,5Z", "invalid RFC 3339 time: missing time zone"},
      {"2026-03-01T08:00:00+0200", bad},
      {"2026-03-01T08:00:00+2:00", bad},
      {"2026-03-01T08:00:00Z\n", bad},
      {"2026-03-01T08:00:00Z ", bad},
      {" 2026-03-01T08:00:00Z", bad},
      {"2026-03-01T08:00:00ZZ", bad},
      {"2026-03-01", bad},
      {"", bad},
      {"\xef\xbc\x92"
       "026-03-01T08:00:00Z",
       bad},  // full-width digit two
      // Real dates that a time point cannot hold.
      {"9999-12-31T23:59:59Z", "invalid RFC 3339 time: time out of range"},
      {"2262-04-11T23:47:16.854775808Z", "invalid RFC 3339 time: time out of range"},
      {"1677-09-21T00:12:43.145224191Z", "invalid RFC 3339 time: time out of range"},
      {"0000-01-01T00:00:00Z", "invalid RFC 3339 time: time out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = base::parseRFC3339(c.text);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text(), c.why);
  }
}

// Converting floors the value: -1 ns and -1 s both give -1, while -1000000001 ns reaches second
// -2.
TEST(UnixSeconds, RoundsTowardThePastAndRefusesUnrepresentableSeconds) {
  EXPECT_EQ(base::toUnixSeconds(unixNanos(1'999'999'999)), 1);
  EXPECT_EQ(base::toUnixSeconds(unixNanos(-1)), -1);
  EXPECT_EQ(base::toUnixSeconds(unixNanos(-1'000'000'000)), -1);
  EXPECT_EQ(base::toUnixSeconds(unixNanos(-1'000'000'001)), -2);

  // 9223372036 s is 9223372036000000000 ns, which still fits in int64. The next second,
  // 9223372037, would need 9223372037000000000 ns, which is above the int64 maximum of
  // 9223372036854775807.
  for (int64_t s :
       {int64_t{0}, int64_t{1772352000}, int64_t{-1}, int64_t{9223372036}, int64_t{-9223372036}}) {
    auto t = base::fromUnixSeconds(s);
    ASSERT_TRUE(t.ok()) << s;
    EXPECT_EQ(base::toUnixSeconds(*t), s);
  }
  // -9223372037 is refused even though the earliest TimePoint floors into that second, because the
  // start of that second lies before the int64 minimum.
  for (int64_t s : {int64_t{9223372037}, int64_t{-9223372037}, std::numeric_limits<int64_t>::max(),
                    std::numeric_limits<int64_t>::min()}) {
    auto t = base::fromUnixSeconds(s);
    ASSERT_FALSE(t.ok()) << s;
    // This error has no RFC 3339 prefix.
    EXPECT_EQ(t.error().text(), "time out of range");
  }
}

}  // namespace
