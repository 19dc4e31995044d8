// libFuzzer target: a forecast or place-search reply from the network must give a report
// (or one of the two failure texts) and a list of places, never a crash, a hang or
// unbounded memory; the views built from a report keep their shape.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_support.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "weather/forecast.hpp"
#include "weather/settings.hpp"
#include "weather/view.hpp"

namespace {

using kv::fuzz::require;

constexpr const char* kReportKeys[] = {"city",   "tempC", "feelsC",  "humidity", "windKmh",    "code",
                                       "isDay",  "textZh", "icon",   "hourly",   "daily",      "sunrise",
                                       "sunset", "observedAt", "stale", "reason"};

// Starting replies: a full forecast and a place search.
constexpr std::pair<const char*, std::string_view> kSeeds[] = {
    {"full-reply.json",
     R"({"current":{"temperature_2m":24.04,"apparent_temperature":25.25,"relative_humidity_2m":55,"weather_code":1,)"
     R"("wind_speed_10m":8.36,"is_day":0},"hourly":{"time":["2024-06-01T13:00","2024-06-01T14:00"],)"
     R"("temperature_2m":[24.0,-0.04],"precipitation_probability":[10,null]},"daily":{"time":["2024-06-03",)"
     R"("2024-06-04"],"temperature_2m_max":[28.1,27],"temperature_2m_min":[20,19],"weather_code":[0,61],)"
     R"("sunrise":["2024-06-03T04:51"],"sunset":["2024-06-03T18:59"]}})"},
    {"search-reply.json",
     R"({"results":[{"name":"北京","admin1":"北京市","country":"中国","latitude":39.9075,"longitude":116.39723,)"
     R"("timezone":"Asia/Shanghai"},{"name":"x","latitude":1}]})"},
};

}  // namespace

// With KORVANE_FUZZ_SEED_DIR set, the starting replies are written there (files that
// already exist are left alone).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const auto& seed : kSeeds) kv::fuzz::write_seed(seed.first, seed.second);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kv::json::parse(text, kv::json::ParseOptions{kv::json::DuplicateKeys::Fold});
  if (!parsed) return 0;
  const kv::json::Value& reply = *parsed;

  auto report = kv::weather::parse_forecast("城市", reply, 1717218000);
  if (report.ok()) {
    const kv::json::Value& r = *report;
    require(r.is_object() && r.as_object().size() == 16, "report is not a 16-member object");
    for (size_t i = 0; i < 16; ++i) require(r.as_object()[i].first == kReportKeys[i], "report key out of order");
    // A temperature too large to round (1e308) is written as null.
    require(r.find("tempC")->is_number() || r.find("tempC")->is_null(), "temperature neither number nor null");
    require(r.find("hourly")->is_array() && r.find("daily")->is_array(), "report lists are not arrays");
    // Every number written reads back: nothing non-finite slips into the text.
    std::string out;
    kv::json::Writer w(out);
    w.value(r);
    require(!w.saw_non_finite(), "non-finite number in a report");
    require(kv::json::parse(out).ok(), "report text does not parse");

    kv::weather::WeatherCache cache;
    cache.report = r;
    cache.error = "HTTP 500";
    kv::WeatherDisplayConfig display;
    display.previewCondition = "clear_night";
    kv::json::Value view = kv::weather::build_weather_view(cache, "x", display);
    require(view.as_object().size() == 18, "preview view is not 18 members");
  } else {
    const std::string& m = report.error().message;
    require(m == kv::weather::kMissingCurrent || m == kv::weather::kMissingTemperature, "unexpected failure text");
  }

  for (const kv::City& c : kv::weather::read_geocoding_results(reply)) {
    const kv::json::Value j = kv::weather::city_json(c);
    require(j.as_object().size() == 6, "city is not 6 members");
    (void)kv::weather::validate_city(c);
    (void)kv::weather::forecast_request_url("http://127.0.0.1:1", c);
  }
  if (reply.is_string()) {
    auto q = kv::weather::place_search_text(reply.as_string());
    if (auto* name = std::get_if<std::string>(&q)) (void)kv::weather::place_search_url("g", *name);
  }
  return 0;
}
