// Proleptic Gregorian dates as day counts, for the weekday names and the world clock (the
// calendar itself is base/clock's).
#pragma once

#include <cstdint>

#include "base/clock.hpp"

namespace kv::weather {

using kv::CivilDate;
using kv::civil_from_days;
using kv::days_from_civil;
using kv::days_in_month;
using kv::floor_div;

// 0 = Monday … 6 = Sunday.
int weekday_of(const CivilDate& d);

}  // namespace kv::weather
