// The views of other areas that custom-screen data sources show. Each area provides its
// own function; the ones whose area is not part of this build give their empty form.
#pragma once

#include <cstdint>

#include "json/value.hpp"
#include "storage/records.hpp"

namespace kv::server {

class AppState;
class StateStore;

json::Value pomodoro_section_view(const AppState& state);
json::Value countdown_section_view(const AppState& state);
json::Value weather_view(AppState& state);
json::Value stocks_view(AppState& state);
json::Value news_view(AppState& state);
json::Value world_time_view(const WorldTimeConfig& config, int64_t now_utc_ms, int32_t offset_minutes);

}  // namespace kv::server
