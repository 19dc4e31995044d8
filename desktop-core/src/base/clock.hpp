// Wall-clock helpers: milliseconds since the Unix epoch, the days of the calendar, and
// saturating arithmetic for sums and differences of stored instants and durations.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace kv {

// Current UTC time in milliseconds since the Unix epoch (truncated).
int64_t now_ms();

// A date of the proleptic Gregorian calendar.
struct CivilDate {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar (negative
// before it); a month of 1 to 12, a day that may run past the month's end.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);
inline int64_t days_from_civil(const CivilDate& d) { return days_from_civil(d.year, d.month, d.day); }
// The date `days` days after 1970-01-01 (before it when negative).
CivilDate civil_from_days(int64_t days);

// Whether the year is a leap year of that calendar.
inline bool is_leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
// The days of a month (1 to 12) of the year.
int64_t days_in_month(int64_t year, int64_t month);

// a / b rounded toward negative infinity (b not 0).
inline int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// What an RFC 3339 date-time text says.
struct Rfc3339Time {
  int64_t seconds = 0;       // since 1970-01-01T00:00:00Z; a leap second (":60") counts as the next one
  uint32_t nanos = 0;        // the fraction's first nine digits, 0 without one
  bool leap_second = false;  // the seconds were ":60"
};
// "2025-03-14T09:30:15.123Z", "2025-03-14T17:30:15+08:00": a full date, "T" (or "t" or
// one space), the time with optional fraction digits, then "Z"/"z" or a "+hh:mm"/"-hh:mm"
// offset. Nothing for any other text or an impossible date or time.
std::optional<Rfc3339Time> read_rfc3339(std::string_view text);

inline int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

inline int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

inline int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min()
                                : std::numeric_limits<int64_t>::max();
  }
  return r;
}

// The first instant after `t` that is a whole multiple of `step` (> 0), or the largest
// instant when there is none: where a value that follows the clock in steps of `step` next
// changes.
inline int64_t next_step_after(int64_t t, int64_t step) {
  const int64_t floor = t / step - ((t % step) < 0 ? 1 : 0);
  return floor >= std::numeric_limits<int64_t>::max() / step ? std::numeric_limits<int64_t>::max()
                                                              : (floor + 1) * step;
}

// An unsigned count clamped into the signed range.
inline int64_t to_i64_sat(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(v);
}

}  // namespace kv
