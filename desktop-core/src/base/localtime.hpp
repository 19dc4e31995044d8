// Local calendar time through the C library's time-zone rules (TZ / /etc/localtime).
#pragma once

#include <cstdint>
#include <optional>

namespace kv {

struct LocalDateTime {
  int year = 1970;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 4;  // 0 = Sunday
  int offset_minutes = 0;  // the zone's offset from UTC at that instant, east positive
};

// The local calendar time of an instant (milliseconds since the epoch).
LocalDateTime local_time(int64_t utc_ms);

// The instant of a local wall-clock time, when exactly one instant has it; nothing for a
// time skipped or repeated by a clock change, or a date that cannot be formed.
std::optional<int64_t> local_to_utc_ms(int year, int month, int day, int hour, int minute, int second);

}  // namespace kv
