/*
 * Converts between TimePoint and UTC RFC 3339 text, and to and from whole Unix seconds. Every path
 * goes through a signed 64-bit nanosecond count since the epoch, which floorDiv and floorMod split
 * into whole seconds and a non-negative fraction. Civil dates come from day counts through
 * daysFromCivil and civilFromDays. Parsing reads fixed-width fields and checks each range, then
 * applies the offset. representable then refuses seconds and fractions beyond the int64 nanosecond
 * range before fromParts builds the TimePoint.
 */
#include "base/time_format.h"

#include <limits>

namespace base {
namespace {

using std::chrono::nanoseconds;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// Floor division and the matching non-negative remainder.
constexpr int64_t floorDiv(int64_t a, int64_t b) {
  // Rounds toward negative infinity: floorDiv(-1, 1e9) gives 0 - 1 = -1, where plain division
  // gives 0.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}
constexpr int64_t floorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;  // not a - floorDiv(a, b) * b, which overflows near the int64 ends
  // Keeps the remainder's sign equal to b's: floorMod(-1, 1e9) gives -1 + 1e9 = 999999999.
  return r != 0 && (r < 0) != (b < 0) ? r + b : r;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back. The year is
// shifted to start in March so that the leap day is the last day of a year;
// an era is the 400-year cycle of 146097 days.
constexpr int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);             // [0, 399]
  // Counts days from March 1, so March 1 gives 0 and the last day of February gives 365 in a leap
  // year.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  // Trace for 2000-03-01: era 5, yoe 0, doy 0 and doe 0 give 5 * 146097 - 719468 = 11017. The
  // constant puts 1970-01-01 at 0, as the static_asserts check.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

constexpr Civil civilFromDays(int64_t z) {
  // Trace for -1: z = 719467, era 4, doe 135079, yoe 369, doy 305, mp 9, which gives day 31, month
  // 12 and year 369 + 1600 = 1969.
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// These checks run at compile time, so a wrong constant fails the build.
static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(daysFromCivil(2000, 3, 1) == 11017);
static_assert(civilFromDays(-1).year == 1969 && civilFromDays(-1).day == 31);

constexpr bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// m must be 1 to 12. parseRFC3339 checks the month before calling this.
unsigned daysInMonth(int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

int64_t nanosSinceEpoch(TimePoint t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// The seconds and nanoseconds that the time-point range holds at each end.
constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinNanos = std::numeric_limits<int64_t>::min();
// The resulting values are 9223372036 s + 854775807 ns at the top and -9223372037 s + 145224192 ns
// at the bottom.
constexpr int64_t kMaxSeconds = floorDiv(kMaxNanos, kNanosPerSecond);
constexpr int64_t kMaxSecondNanos = floorMod(kMaxNanos, kNanosPerSecond);
constexpr int64_t kMinSeconds = floorDiv(kMinNanos, kNanosPerSecond);
constexpr int64_t kMinSecondNanos = floorMod(kMinNanos, kNanosPerSecond);

// Compares (seconds, nanos) as a pair against each end. nanos is expected to lie in [0, 1e9).
bool representable(int64_t seconds, int64_t nanos) {
  if (seconds > kMaxSeconds || (seconds == kMaxSeconds && nanos > kMaxSecondNanos)) return false;
  if (seconds < kMinSeconds || (seconds == kMinSeconds && nanos < kMinSecondNanos)) return false;
  return true;
}

TimePoint fromParts(int64_t seconds, int64_t nanos) {
  // Callers check `representable` first. At the lower end seconds * 1e9 alone
  // would overflow, so a negative second with a fraction is taken from above.
  const int64_t count = seconds < 0 && nanos > 0
                            ? (seconds + 1) * kNanosPerSecond - (kNanosPerSecond - nanos)
                            : seconds * kNanosPerSecond + nanos;
  const nanoseconds ns(count);
  // Floors to the clock's own tick, so negative times round toward earlier times.
  return TimePoint(std::chrono::floor<TimePoint::duration>(ns));
}

// Writes exactly `width` digits, zero-padded, and drops any higher digits. value must not be
// negative.
void appendDigits(std::string& out, int64_t value, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

std::string formatSeconds(int64_t seconds) {
  const int64_t days = floorDiv(seconds, kSecondsPerDay);
  // sod lies in [0, 86399]. For -1 s, days is -1 and sod is 86399, which gives
  // 1969-12-31T23:59:59.
  const int64_t sod = seconds - days * kSecondsPerDay;
  const Civil c = civilFromDays(days);
  std::string out;
  out.reserve(30);
  // A time point never leaves the years 1677-2262, so four digits suffice.
  appendDigits(out, c.year, 4);
  out += '-';
  appendDigits(out, c.month, 2);
  out += '-';
  appendDigits(out, c.day, 2);
  out += 'T';
  appendDigits(out, sod / 3600, 2);
  out += ':';
  appendDigits(out, sod / 60 % 60, 2);
  out += ':';
  appendDigits(out, sod % 60, 2);
  return out;
}

Error parseError(const char* reason) {
  return Error::New(std::string("invalid RFC 3339 time: ") + reason);
}

// Reads exactly `width` decimal digits at `pos`.
bool readDigits(std::string_view s, std::size_t& pos, int width, int64_t& value) {
  // Checks the length before reading. pos moves only on success.
  if (pos + static_cast<std::size_t>(width) > s.size()) return false;
  value = 0;
  for (int i = 0; i < width; ++i) {
    const char c = s[pos + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += static_cast<std::size_t>(width);
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string formatRFC3339(TimePoint t) {
  // The fraction is floored away, so a time 0.5 s before the epoch formats as
  // 1969-12-31T23:59:59Z.
  return formatSeconds(floorDiv(nanosSinceEpoch(t), kNanosPerSecond)) + 'Z';
}

std::string formatRFC3339Nano(TimePoint t) {
  const int64_t ns = nanosSinceEpoch(t);
  std::string out = formatSeconds(floorDiv(ns, kNanosPerSecond));
  int64_t frac = floorMod(ns, kNanosPerSecond);
  // Trailing zeros are trimmed, so 500000000 ns becomes ".5". A whole second writes no fraction.
  if (frac != 0) {
    int width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out += '.';
    appendDigits(out, frac, width);
  }
  out += 'Z';
  return out;
}

Result<TimePoint> parseRFC3339(std::string_view s) {
  std::size_t pos = 0;
  int64_t year, month, day, hour, minute, second;
  // The layout is fixed: four-digit year and upper-case T, with no space or lower-case separator.
  if (!readDigits(s, pos, 4, year) || !expect(s, pos, '-') || !readDigits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !readDigits(s, pos, 2, day) || !expect(s, pos, 'T') ||
      !readDigits(s, pos, 2, hour) || !expect(s, pos, ':') || !readDigits(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !readDigits(s, pos, 2, second))
    return parseError("bad format");

  int64_t nanos = 0;
  // Digits after the ninth are read but dropped. ".5" reads 5, then is scaled up eight times to
  // 500000000.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return parseError("bad format");
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }

  int64_t offsetSeconds = 0;
  // Only upper-case Z is taken as UTC.
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool negative = s[pos] == '-';
    ++pos;
    int64_t oh, om;
    if (!readDigits(s, pos, 2, oh) || !expect(s, pos, ':') || !readDigits(s, pos, 2, om))
      return parseError("bad format");
    // The offset is limited to 23:59 in either direction.
    if (oh > 23 || om > 59) return parseError("offset out of range");
    offsetSeconds = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return parseError("missing time zone");
  }
  // Nothing may follow the zone.
  if (pos != s.size()) return parseError("bad format");

  if (month < 1 || month > 12) return parseError("month out of range");
  // February 29 passes only in leap years, so 2000-02-29 is accepted and 1900-02-29 is refused.
  if (day < 1 || day > daysInMonth(year, static_cast<unsigned>(month)))
    return parseError("day out of range");
  if (hour > 23) return parseError("hour out of range");
  if (minute > 59) return parseError("minute out of range");
  // A leap second of 60 is refused.
  if (second > 59) return parseError("second out of range");

  // A local time "+02:00" is two hours ahead of UTC, so UTC = local - offset.
  const int64_t seconds =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
          kSecondsPerDay +
      hour * 3600 + minute * 60 + second - offsetSeconds;
  // Refuses times outside the years 1677 to 2262 that the nanosecond count can hold, as in
  // "9999-01-01T00:00:00Z".
  if (!representable(seconds, nanos)) return parseError("time out of range");
  return fromParts(seconds, nanos);
}

// Floors, so 0.5 s before the epoch gives -1.
int64_t toUnixSeconds(TimePoint t) { return floorDiv(nanosSinceEpoch(t), kNanosPerSecond); }

Result<TimePoint> fromUnixSeconds(int64_t seconds) {
  // The check keeps seconds * 1e9 in fromParts from overflowing.
  if (!representable(seconds, 0)) return Error::New("time out of range");
  return fromParts(seconds, 0);
}

}  // namespace base
