// The rules of the weather settings and the place search: the chosen city, the display
// settings, the search text and the mapping of the place-search reply.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "server/api_error.hpp"
#include "storage/records.hpp"

namespace kv::weather {

using server::ApiError;

// A city from a PUT body, checked in order: name, admin1, country (at most 64
// characters, the name not blank), coordinates, then the time zone (1 to 64 bytes).
// The city is kept exactly as sent.
std::variant<City, ApiError> validate_city(const City& city);

// The display settings from a PUT body (missing keys already at their defaults), checked
// in order: style, window frame, preview condition.
std::variant<WeatherDisplayConfig, ApiError> validate_weather_display(const WeatherDisplayConfig& display);

// The search text: `q` trimmed (U+3000 included), 1 to 64 characters, else the 400 answer.
std::variant<std::string, ApiError> place_search_text(std::string_view q);
// The 502 answer of a failed place search.
ApiError place_search_failure(std::string_view reason);

// The qualifying results of a place-search reply, in order: objects whose name is a
// string and whose latitude and longitude are numbers; anything else gives none.
std::vector<City> read_geocoding_results(const json::Value& reply);

// A city as the settings and search answers write it (name, admin1, country, latitude,
// longitude, timezone; absent texts and non-finite numbers as null).
json::Value city_json(const City& city);
// {"results": [city, …]}
json::Value search_results_json(const std::vector<City>& cities);

}  // namespace kv::weather
