// The weather view that every consumer of weather data gets: the kept report (or a
// placeholder), the display settings and, when a preview condition is set, its sample.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "json/value.hpp"
#include "storage/records.hpp"

namespace kv::weather {

// The weather report as the view writes it: a parsed forecast, or with every measured
// member null, the placeholder. A member the forecast lacks is null.
struct HourPoint {
  std::string t;
  std::optional<double> tempC;
  std::optional<int64_t> pop;
};
struct DayPoint {
  std::string d;
  std::optional<double> maxC;
  std::optional<double> minC;
  int64_t code = -1;
  std::string icon;
};
struct WeatherReport {
  std::string city;
  std::optional<double> tempC;
  std::optional<double> feelsC;
  std::optional<int64_t> humidity;
  std::optional<double> windKmh;
  std::optional<int64_t> code;
  std::optional<bool> isDay;
  std::optional<std::string> textZh;
  std::optional<std::string> icon;
  std::vector<HourPoint> hourly;
  std::vector<DayPoint> daily;
  std::optional<std::string> sunrise;
  std::optional<std::string> sunset;
  std::optional<int64_t> observedAt;
  bool stale = false;
  std::optional<std::string> reason;
};

// What the server keeps of the forecast fetches for the chosen city.
struct WeatherCache {
  std::optional<int64_t> lastAttemptAt;  // whole Unix seconds when the last attempt ended
  std::optional<std::string> error;      // the last attempt's failure, cleared by a success
  std::optional<json::Value> report;     // the last good report; a failure leaves it
};

inline constexpr std::string_view kNoDataYet = "暂无数据";

// One fixed sample per preview condition; the condition is also the sample's icon.
struct PreviewSample {
  std::string_view condition;
  int64_t code;
  std::string_view textZh;
  bool isDay;
  double tempC;
  double feelsC;
  int64_t humidity;
  double windKmh;
};
const std::array<PreviewSample, 9>& preview_samples();
const PreviewSample* find_preview_sample(std::string_view condition);

// The kept report, marked stale with the error when the last attempt failed, or the
// placeholder for the configured city name when no report is held.
json::Value weather_status_view(const WeatherCache& cache, std::string_view city_name);

// Adds (or replaces in place) `display` and applies a known preview condition's sample.
void weather_preview_report(json::Value& view, const WeatherDisplayConfig& display);

// The display settings as the view and the settings endpoint write them.
json::Value weather_display_json(const WeatherDisplayConfig& display);

// Both steps: the complete view.
json::Value build_weather_view(const WeatherCache& cache, std::string_view city_name,
                               const WeatherDisplayConfig& display);

}  // namespace kv::weather

KV_JSON_DECLARE_WRITER(kv::weather::HourPoint);
KV_JSON_DECLARE_WRITER(kv::weather::DayPoint);
KV_JSON_DECLARE_WRITER(kv::weather::WeatherReport);
