// Wall-clock helpers: milliseconds since the Unix epoch, and saturating arithmetic for
// sums and differences of stored instants and durations.
#pragma once

#include <cstdint>
#include <limits>

namespace kv {

// Current UTC time in milliseconds since the Unix epoch (truncated).
int64_t now_ms();

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar (negative
// before it); a month of 1 to 12, a day that may run past the month's end.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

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
