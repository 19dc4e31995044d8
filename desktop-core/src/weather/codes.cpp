/*
 * Looks up the text and icon of a weather code in a JSON table built into the program. The table
 * is parsed once, on first use, and then shared read-only by all lookups. A lookup goes from the
 * code's own entry to the table's fallback and finally to constants, so it has an answer for any
 * number.
 */
#include "weather/codes.hpp"

#include <cstdio>
#include <cstdlib>

#include "json/parse.hpp"

namespace kv::weather {

namespace {

// weather-codes.json
constexpr std::string_view kWeatherCodes = R"json({
  "fallback": { "textZh": "未知", "icon": "cloudy" },
  "codes": {
    "0": { "textZh": "晴", "icon": "clear", "nightIcon": "clear_night" },
    "1": { "textZh": "晴间多云", "icon": "partly", "nightIcon": "clear_night" },
    "2": { "textZh": "多云", "icon": "partly" },
    "3": { "textZh": "阴", "icon": "cloudy" },
    "45": { "textZh": "雾", "icon": "fog" },
    "48": { "textZh": "冻雾", "icon": "fog" },
    "51": { "textZh": "小毛毛雨", "icon": "drizzle" },
    "53": { "textZh": "毛毛雨", "icon": "drizzle" },
    "55": { "textZh": "大毛毛雨", "icon": "drizzle" },
    "56": { "textZh": "冻毛毛雨", "icon": "drizzle" },
    "57": { "textZh": "强冻毛毛雨", "icon": "drizzle" },
    "61": { "textZh": "小雨", "icon": "rain" },
    "63": { "textZh": "中雨", "icon": "rain" },
    "65": { "textZh": "大雨", "icon": "rain" },
    "66": { "textZh": "冻雨", "icon": "rain" },
    "67": { "textZh": "强冻雨", "icon": "rain" },
    "71": { "textZh": "小雪", "icon": "snow" },
    "73": { "textZh": "中雪", "icon": "snow" },
    "75": { "textZh": "大雪", "icon": "snow" },
    "77": { "textZh": "米雪", "icon": "snow" },
    "80": { "textZh": "阵雨", "icon": "rain" },
    "81": { "textZh": "强阵雨", "icon": "rain" },
    "82": { "textZh": "暴雨", "icon": "rain" },
    "85": { "textZh": "阵雪", "icon": "snow" },
    "86": { "textZh": "强阵雪", "icon": "snow" },
    "95": { "textZh": "雷暴", "icon": "storm" },
    "96": { "textZh": "雷暴伴冰雹", "icon": "storm" },
    "99": { "textZh": "强雷暴伴冰雹", "icon": "storm" }
  }
}
)json";

// A parse failure can only come from the built-in text itself, not from user input, so the process
// stops instead of running without a table.
json::Value parse_table() {
  auto parsed = json::parse(kWeatherCodes, json::ParseOptions{json::DuplicateKeys::Fold});
  if (!parsed) {
    std::fputs("valid weather-codes.json\n", stderr);
    std::abort();
  }
  return std::move(parsed).value();
}

}  // namespace

// The view refers to static storage and stays valid for the whole run.
std::string_view weather_codes_json() { return kWeatherCodes; }

const json::Value& load_weather_codes() {
  // A function-local static: exactly one caller parses, racing callers wait for it.
  static const json::Value table = parse_table();
  return table;
}

// Code 1 at night gives "晴间多云" with "clear_night". Code 2 has no night icon and keeps "partly" at
// night. Code 42 is not listed and gives "未知" with "cloudy".
WeatherCodeInfo lookup_weather_code(int64_t code, bool is_day) {
  const json::Value& table = load_weather_codes();
  // JSON object keys are strings, so the number is written in plain decimal: 45 finds "45", while
  // -1 finds nothing and takes the fallback.
  const std::string key = std::to_string(code);
  const json::Value* entry = nullptr;
  if (const json::Value* codes = table.find("codes")) {
    const json::Value* e = codes->find(key);
    if (e != nullptr && e->is_object()) entry = e;
  }
  if (entry == nullptr) entry = table.find("fallback");

  // Same values as the table's fallback entry. They also fill in for a single field that an entry
  // lacks or holds with the wrong type.
  WeatherCodeInfo info{"未知", "cloudy"};
  if (entry == nullptr) return info;
  if (const json::Value* t = entry->find("textZh"); t != nullptr && t->is_string()) info.textZh = t->as_string();
  // Null by day, which sends the choice below to the ordinary icon; at night the same branch
  // serves entries without a night icon.
  const json::Value* night = is_day ? nullptr : entry->find("nightIcon");
  if (night != nullptr && night->is_string()) {
    info.icon = night->as_string();
  } else if (const json::Value* i = entry->find("icon"); i != nullptr && i->is_string()) {
    info.icon = i->as_string();
  }
  return info;
}

}  // namespace kv::weather
