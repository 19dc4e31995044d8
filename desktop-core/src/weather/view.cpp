/*
 * Builds the weather view in two steps: the first takes the cached report or a placeholder, the
 * second adds the display settings and lays a preview sample over it. Both steps edit a local JSON
 * value, so the const cache keeps the real report while a preview is shown. The record definitions
 * at the top set the member names and order for the report and its hourly and daily points.
 */
#include "weather/view.hpp"

namespace kv::json {
template <>
struct RecordDef<kv::weather::HourPoint> {
  using R = kv::weather::HourPoint;
  static constexpr auto fields =
      std::make_tuple(required("t", &R::t), required("tempC", &R::tempC), required("pop", &R::pop));
};
template <>
struct RecordDef<kv::weather::DayPoint> {
  using R = kv::weather::DayPoint;
  static constexpr auto fields = std::make_tuple(required("d", &R::d), required("maxC", &R::maxC),
                                                 required("minC", &R::minC), required("code", &R::code),
                                                 required("icon", &R::icon));
};
template <>
struct RecordDef<kv::weather::WeatherReport> {
  using R = kv::weather::WeatherReport;
  // Members are written in tuple order. An empty optional is still written, as null, so the set of
  // keys does not depend on what the forecast delivered.
  static constexpr auto fields = std::make_tuple(
      required("city", &R::city), required("tempC", &R::tempC), required("feelsC", &R::feelsC),
      required("humidity", &R::humidity), required("windKmh", &R::windKmh), required("code", &R::code),
      required("isDay", &R::isDay), required("textZh", &R::textZh), required("icon", &R::icon),
      required("hourly", &R::hourly), required("daily", &R::daily), required("sunrise", &R::sunrise),
      required("sunset", &R::sunset), required("observedAt", &R::observedAt), required("stale", &R::stale),
      required("reason", &R::reason));
};
}  // namespace kv::json

// These pair with the declarations at the end of the header and must follow the record definitions
// they use.
KV_JSON_DEFINE_WRITER(kv::weather::HourPoint)
KV_JSON_DEFINE_WRITER(kv::weather::DayPoint)
KV_JSON_DEFINE_WRITER(kv::weather::WeatherReport)

namespace kv::weather {

namespace {

// Sets an existing member in place, or adds it at the end.
void set_member(json::Object& o, std::string_view key, json::Value value) {
  // The object is an ordered list of pairs. Replacing the value in place keeps the member's
  // position, which matters for the output order.
  for (auto& m : o) {
    if (m.first == key) {
      m.second = std::move(value);
      return;
    }
  }
  o.emplace_back(std::string(key), std::move(value));
}

// A member that is present but null counts as no number, which is how the placeholder's empty
// temperature is told from a measured one.
bool holds_number(const json::Object& o, std::string_view key) {
  for (const auto& m : o)
    if (m.first == key) return m.second.is_number();
  return false;
}

}  // namespace

const std::array<PreviewSample, 9>& preview_samples() {
  // Static storage keeps the pointers from find_preview_sample valid after the call. Two samples
  // share code 0, so the condition, not the code, is the key.
  static const std::array<PreviewSample, 9> kSamples{{
      {"clear", 0, "晴", true, 24.0, 24.0, 42, 8.0},
      {"clear_night", 0, "晴夜", false, 14.0, 13.0, 58, 6.0},
      {"partly", 2, "多云", true, 21.0, 20.5, 55, 11.0},
      {"cloudy", 3, "阴", true, 18.0, 17.5, 68, 12.0},
      {"fog", 45, "雾", true, 12.0, 11.5, 94, 5.0},
      {"drizzle", 53, "毛毛雨", true, 17.0, 16.0, 84, 12.0},
      {"rain", 63, "中雨", true, 16.0, 14.5, 88, 18.0},
      {"snow", 71, "小雪", true, -2.0, -6.0, 82, 14.0},
      {"storm", 95, "雷暴", true, 19.0, 17.0, 92, 42.0},
  }};
  return kSamples;
}

const PreviewSample* find_preview_sample(std::string_view condition) {
  for (const auto& s : preview_samples())
    if (s.condition == condition) return &s;
  return nullptr;
}

json::Value weather_status_view(const WeatherCache& cache, std::string_view city_name) {
  if (cache.report) {
    json::Value view = *cache.report;
    // Without an error the report goes out as parsed, with stale false.
    if (cache.error && view.is_object()) {
      set_member(view.as_object(), "stale", json::Value(true));
      set_member(view.as_object(), "reason", json::Value(*cache.error));
    }
    return view;
  }
  WeatherReport placeholder;
  placeholder.city = std::string(city_name);
  placeholder.stale = true;
  // Before the first attempt there is neither report nor error, so the fixed no-data text serves
  // as the reason.
  placeholder.reason = cache.error ? *cache.error : std::string(kNoDataYet);
  return json::to_value(placeholder);
}

json::Value weather_display_json(const WeatherDisplayConfig& display) { return json::to_value(display); }

void weather_preview_report(json::Value& view, const WeatherDisplayConfig& display) {
  if (!view.is_object()) return;
  json::Object& o = view.as_object();
  // Set before the preview tests, so the view carries the display settings even when no sample
  // applies.
  set_member(o, "display", weather_display_json(display));
  if (!display.previewCondition) return;
  const PreviewSample* s = find_preview_sample(*display.previewCondition);
  if (s == nullptr) return;

  // The condition doubles as the icon name, which gives "clear_night" its own icon.
  set_member(o, "icon", json::Value(std::string(s->condition)));
  set_member(o, "textZh", json::Value(std::string(s->textZh)));
  set_member(o, "isDay", json::Value(s->isDay));
  set_member(o, "windKmh", json::Value(s->windKmh));
  set_member(o, "code", json::Value(s->code));
  // Added only under a preview; otherwise the member is absent, not false.
  set_member(o, "simulated", json::Value(true));
  // A real report keeps its measured temperatures and its freshness.
  if (holds_number(o, "tempC")) return;
  // Reached only without a numeric temperature. With "snow" the placeholder gets -2, -6 and 82
  // percent humidity, while a report showing 21.3 has already returned, keeping 21.3 but taking
  // code 71 and wind 14.
  set_member(o, "tempC", json::Value(s->tempC));
  if (!holds_number(o, "feelsC")) set_member(o, "feelsC", json::Value(s->feelsC));
  if (!holds_number(o, "humidity")) set_member(o, "humidity", json::Value(s->humidity));
  // Sample values stand in for the missing data, so the placeholder's stale mark and reason are
  // cleared.
  set_member(o, "stale", json::Value(false));
  set_member(o, "reason", json::Value());
}

json::Value build_weather_view(const WeatherCache& cache, std::string_view city_name,
                               const WeatherDisplayConfig& display) {
  // The status step must come first: the preview step looks at its temperature and may overwrite
  // its stale mark and reason.
  json::Value view = weather_status_view(cache, city_name);
  weather_preview_report(view, display);
  return view;
}

}  // namespace kv::weather
