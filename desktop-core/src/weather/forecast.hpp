// The forecast reply turned into the report kept for the chosen city, and the addresses
// of the forecast and place-search requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/value.hpp"
#include "storage/records.hpp"

namespace kv::weather {

inline constexpr std::string_view kMissingCurrent = "天气数据缺少 current";
inline constexpr std::string_view kMissingTemperature = "天气数据缺少温度";

// The report: city, tempC, feelsC, humidity, windKmh, code, isDay, textZh, icon, hourly,
// daily, sunrise, sunset, observedAt, stale (false), reason (null), in this order.
// Fails only with kMissingCurrent or kMissingTemperature.
Result<json::Value> parse_forecast(std::string_view city_name, const json::Value& reply, int64_t fetched_at_secs);

// x rounded to one decimal, halves away from zero (-0.04 gives -0.0).
double round_one_decimal(double x);
// The five characters after the first "T" of a timestamp text ("2024-06-01T13:00" gives
// "13:00"); the empty text when there is no "T".
std::string clock_text(std::string_view timestamp);
// "周一" … "周日" for a whole text of the form year-month-day; the empty text otherwise.
std::string weekday_text(std::string_view date);

// ---- request addresses ---------------------------------------------------------------------

inline constexpr std::string_view kDefaultForecastBase = "https://api.open-meteo.com";
inline constexpr std::string_view kDefaultGeocodingBase = "https://geocoding-api.open-meteo.com";

// A base address from an environment value: the value trimmed, without trailing "/",
// or the default when it is unset, blank or not UTF-8.
std::string service_base(const char* env_value, std::string_view fallback);
// KORVANE_WEATHER_URL and KORVANE_GEOCODING_URL, read now.
std::string forecast_base_from_env();
std::string geocoding_base_from_env();

// A number as the shortest decimal text that reads back the same, never with an
// exponent, without a point when whole (30.0 gives "30", -33.865 gives "-33.865").
std::string plain_decimal(double degrees);
// The forecast request for a city: base + "/v1/forecast?latitude=…&longitude=…&…".
std::string forecast_request_url(std::string_view base, const City& city);
// The place-search request for an already trimmed name.
std::string place_search_url(std::string_view base, std::string_view trimmed_name);

}  // namespace kv::weather
