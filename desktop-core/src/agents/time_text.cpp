#include "agents/time_text.hpp"
#include "base/clock.hpp"

#include <cstdio>

namespace kv::agents {

std::optional<Instant> parse_rfc3339(std::string_view s) {
  const auto t = read_rfc3339(s);
  if (!t) return std::nullopt;
  // A leap second (":60") is read as the last moment of the minute before it.
  if (t->leap_second) return Instant{t->seconds - 1, 999999999};
  return Instant{t->seconds, t->nanos};
}

std::string backup_stamp(int64_t ms) {
  const int64_t secs = floor_div(ms, 1000);
  const int64_t milli = ms - secs * 1000;
  const int64_t days = floor_div(secs, 86400);
  const int64_t rem = secs - days * 86400;
  const CivilDate date = civil_from_days(days);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld%02d%02dT%02lld%02lld%02lld%03lldZ", static_cast<long long>(date.year),
                date.month, date.day, static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60), static_cast<long long>(milli));
  return buf;
}

}  // namespace kv::agents
