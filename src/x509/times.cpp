/*
 * Converts a DER UTCTime or GeneralizedTime element to a system_clock time point. The text must be
 * digits then Z at a fixed length, and the date must exist in the calendar. A seconds count beyond
 * the clock's range is clamped to Time::max() or Time::min() instead of overflowing.
 */
#include "x509/times.h"

#include <cstdint>
#include <string_view>

namespace x509 {

base::Result<Time> readTime(const der::Element& e) {
  auto invalid = [] { return base::Error::New("invalid certificate: malformed time"); };
  std::string_view s(reinterpret_cast<const char*>(e.content.data()), e.content.size());
  std::size_t yearDigits;
  if (e.tag == der::kUtcTime) {
    yearDigits = 2;
  } else if (e.tag == der::kGeneralizedTime) {
    yearDigits = 4;
  } else {
    return invalid();
  }
  // 13 characters for UTCTime and 15 for GeneralizedTime; fractions or offsets change the length
  // and fail.
  if (s.size() != yearDigits + 11 || s.back() != 'Z') return invalid();
  for (std::size_t i = 0; i + 1 < s.size(); i++)
    if (s[i] < '0' || s[i] > '9') return invalid();
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = 0; i < n; i++) v = v * 10 + (s[at + i] - '0');
    return v;
  };
  int year = num(0, yearDigits);
  // "00" to "49" become 2000 to 2049, and "50" to "99" become 1950 to 1999: "49" gives 2049, while
  // "50" gives 1950.
  if (yearDigits == 2) year += year < 50 ? 2000 : 1900;
  std::size_t p = yearDigits;
  int mon = num(p, 2), day = num(p + 2, 2), hour = num(p + 4, 2), min = num(p + 6, 2),
      sec = num(p + 8, 2);
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), month(static_cast<unsigned>(mon)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // ymd.ok() refuses month 00 or 13 and days the month lacks, such as February 30; a second of 60
  // also fails.
  if (!ymd.ok() || hour > 23 || min > 59 || sec > 59) return invalid();
  // Years beyond what the clock's ticks hold (a nanosecond clock ends in
  // 2262; "99991231235959Z" means no end at all) saturate at its ends.
  const int64_t secs = static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 +
                       hour * 3600 + min * 60 + sec;
  // The limits are in whole seconds, so secs is compared in int64_t before duration_cast to the
  // clock's ticks could overflow.
  constexpr int64_t kMaxSecs = duration_cast<seconds>(Time::duration::max()).count();
  constexpr int64_t kMinSecs = duration_cast<seconds>(Time::duration::min()).count();
  if (secs >= kMaxSecs) return Time::max();
  if (secs <= kMinSecs) return Time::min();
  return Time(duration_cast<Time::duration>(seconds(secs)));
}

}  // namespace x509
