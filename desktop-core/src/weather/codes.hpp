// The weather-code table: WMO weather codes to a Chinese text and an icon key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace kv::weather {

// The table's text as the program carries it ("weather-codes.json").
std::string_view weather_codes_json();

// The parsed table; parsed on the first call, then the same value for the life of the
// process. The built-in text always parses (the process stops if it ever did not).
const json::Value& load_weather_codes();

struct WeatherCodeInfo {
  std::string textZh;
  std::string icon;
};

// The text and icon of a code; the night icon where the table has one and it is night.
// Codes the table does not list take its fallback entry. Never fails.
WeatherCodeInfo lookup_weather_code(int64_t code, bool is_day);

}  // namespace kv::weather
