#include "weather/calendar.hpp"

namespace kv::weather {

int weekday_of(const CivilDate& d) {
  // 1970-01-01 was a Thursday.
  int64_t w = (days_from_civil(d) + 3) % 7;
  if (w < 0) w += 7;
  return static_cast<int>(w);
}

}  // namespace kv::weather
