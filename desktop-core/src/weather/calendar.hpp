// Proleptic Gregorian dates as day counts, for the weekday names and the world clock.
#pragma once

#include <cstdint>

namespace kv::weather {

struct CivilDate {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

int64_t floor_div(int64_t a, int64_t b);

// Days since 1970-01-01 and back.
int64_t days_from_civil(const CivilDate& d);
CivilDate civil_from_days(int64_t days);
// 0 = Monday … 6 = Sunday.
int weekday_of(const CivilDate& d);
int days_in_month(int64_t year, int month);

}  // namespace kv::weather
