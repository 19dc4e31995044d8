/*
 * Converts between UTC milliseconds and local calendar time with localtime_r and mktime. The way
 * back is checked by converting each candidate instant to local time again.
 */
#include "base/localtime.hpp"

#include <ctime>

namespace kv {

LocalDateTime local_time(int64_t utc_ms) {
  // Rounds down before the epoch too: -1 ms gives second -1, where plain division would give 0.
  time_t secs = static_cast<time_t>(utc_ms >= 0 ? utc_ms / 1000 : (utc_ms - 999) / 1000);
  struct tm t {};
  LocalDateTime out;
  // A failed conversion returns the defaults of LocalDateTime.
  if (localtime_r(&secs, &t) == nullptr) return out;
  out.year = t.tm_year + 1900;
  out.month = t.tm_mon + 1;
  out.day = t.tm_mday;
  out.hour = t.tm_hour;
  out.minute = t.tm_min;
  out.second = t.tm_sec;
  out.weekday = t.tm_wday;
  out.offset_minutes = static_cast<int>(t.tm_gmtoff / 60);
  return out;
}

std::optional<int64_t> local_to_utc_ms(int year, int month, int day, int hour, int minute, int second) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59)
    return std::nullopt;
  std::optional<time_t> found;
  bool twice = false;
  // Tries the time as standard and as daylight time. mktime shifts impossible input, such as 31
  // February into March, and the comparison below then drops it.
  for (int isdst : {0, 1}) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = isdst;
    time_t r = mktime(&t);
    struct tm back {};
    if (localtime_r(&r, &back) == nullptr) continue;
    // Keep only an instant that really shows this wall-clock time.
    if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day || back.tm_hour != hour ||
        back.tm_min != minute || back.tm_sec != second)
      continue;
    // Both passes may find the same instant, which is no ambiguity; two different ones mean the
    // hour occurs twice.
    if (found && *found != r) twice = true;
    if (!found) found = r;
  }
  if (!found || twice) return std::nullopt;
  return static_cast<int64_t>(*found) * 1000;
}

}  // namespace kv
