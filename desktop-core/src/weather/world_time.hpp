// The world clock: local times of the chosen cities from their standard offsets and the
// program's own four daylight-saving rules (no time-zone database), the settings rules
// and the built-in city catalogue.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "json/value.hpp"
#include "server/api_error.hpp"
#include "storage/records.hpp"
#include "weather/calendar.hpp"

namespace kv::weather {

// The last Sunday of a month.
CivilDate month_boundary_date(int64_t year, int month);
// The n-th (1 or 2) Sunday of a month.
CivilDate nth_sunday(int64_t year, int month, int n);

// Whether the rule ("us", "eu", "au", "nz"; anything else never) is in force at the
// instant (whole Unix seconds) for a city of this standard offset.
bool dst_in_force(std::string_view rule, int32_t std_offset_mins, int64_t now_secs);

// The view: style, hour24, showSeconds, observedAt, localOffsetMins (clamped to
// -720…840), cities (one entry each). Pure: the caller gives the instant and offset.
json::Value world_time_view(const WorldTimeConfig& config, int64_t now_utc_ms, int32_t local_offset_mins);

// The settings from a PUT body (missing keys already at their defaults), checked in
// order: the count, the style, then each city's id, uniqueness, name, code, time zone,
// offset, longitude and rule.
std::variant<WorldTimeConfig, server::ApiError> validate_world_time(const WorldTimeConfig& config);

// The 25 built-in cities in answer order.
struct WorldCityCatalog {
  std::vector<WorldCity> cities;
};
WorldCityCatalog world_city_catalog();

// The desktop's own UTC offset at an instant, in whole minutes (truncated toward zero).
int32_t desktop_offset_minutes(int64_t utc_ms);
// The view for the current instant and the desktop's present offset.
json::Value world_time_view_now(const WorldTimeConfig& config);

// The answer of an accepted PUT: {"ok": true, "config": …, "worldTime": …}.
std::string world_time_saved_body(const WorldTimeConfig& config, const json::Value& view);

}  // namespace kv::weather

KV_JSON_DECLARE_CODEC(kv::weather::WorldCityCatalog);
