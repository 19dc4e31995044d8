/*
 * Checks the weather settings and the search text, and converts place-search replies into City
 * records and cities into JSON. The validators hand back either the accepted value or a complete
 * 400 answer for the route to return, and stop at the first broken rule. Reading a search reply is
 * lenient instead: unusable entries are skipped and the rest kept. The validators and the reader
 * keep no state.
 */
#include "weather/settings.hpp"

#include <array>
#include <cmath>

#include "json/record.hpp"
#include "json/unicode.hpp"
#include "weather/view.hpp"

namespace kv::weather {
namespace {
// The answer of a place search.
struct PlaceResults {
  std::vector<City> results;
};
}  // namespace
}  // namespace kv::weather

namespace kv::json {
// The specialization belongs to kv::json and must be declared before the writer below is
// instantiated, hence the closed and reopened kv::weather namespace.
template <>
struct RecordDef<kv::weather::PlaceResults> {
  static constexpr auto fields = std::make_tuple(required("results", &kv::weather::PlaceResults::results));
};
}  // namespace kv::json

KV_JSON_WRITER(kv::weather::PlaceResults);

namespace kv::weather {

namespace {

// The refusal messages in validate_weather_display spell out these names and must change along
// with them.
constexpr std::array<std::string_view, 4> kStyles{"classic", "diorama3d", "window", "compact"};
constexpr std::array<std::string_view, 3> kFrames{"casement", "arch", "panorama"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view s) {
  for (auto n : names)
    if (n == s) return true;
  return false;
}

ApiError bad_request(std::string message) { return ApiError{400, std::move(message)}; }

}  // namespace

std::variant<City, ApiError> validate_city(const City& city) {
  const ApiError bad_name = bad_request("城市名称无效");
  // Trimming serves only the blank test; the length counts the untrimmed name in characters, so 64
  // Chinese characters pass although they take 192 bytes.
  if (text::trim(city.name).empty() || text::scalar_count(city.name) > 64) return bad_name;
  if (city.admin1 && text::scalar_count(*city.admin1) > 64) return bad_name;
  if (city.country && text::scalar_count(*city.country) > 64) return bad_name;
  // The finite tests are needed because NaN compares false with everything and would slip past the
  // range tests. The limits themselves, such as 90 and -180, are accepted.
  if (!std::isfinite(city.latitude) || !std::isfinite(city.longitude) || std::fabs(city.latitude) > 90.0 ||
      std::fabs(city.longitude) > 180.0)
    return bad_request("城市经纬度无效");
  if (city.timezone.empty() || city.timezone.size() > 64) return bad_request("城市时区无效");
  return city;
}

std::variant<WeatherDisplayConfig, ApiError> validate_weather_display(const WeatherDisplayConfig& display) {
  if (!one_of(kStyles, display.style)) return bad_request("天气样式必须是 classic、diorama3d、window 或 compact");
  if (!one_of(kFrames, display.windowFrame)) return bad_request("窗框样式必须是 casement、arch 或 panorama");
  // An absent condition passes. The known ones come from preview_samples, so a new sample is
  // accepted here without a change.
  if (display.previewCondition && find_preview_sample(*display.previewCondition) == nullptr)
    return bad_request("无效的天气预览条件: " + *display.previewCondition);
  return display;
}

std::variant<std::string, ApiError> place_search_text(std::string_view q) {
  const std::string_view trimmed = text::trim(q);
  // Measured after trimming, so blanks around a 64-character name do not count against it.
  if (trimmed.empty() || text::scalar_count(trimmed) > 64) return bad_request("请输入 1~64 个字符的城市名");
  return std::string(trimmed);
}

ApiError place_search_failure(std::string_view reason) {
  return ApiError{502, "城市搜索失败：" + std::string(reason)};
}

std::vector<City> read_geocoding_results(const json::Value& reply) {
  std::vector<City> out;
  const json::Value* results = reply.find("results");
  // A reply without a "results" array gives an empty list, the same as a search with no match.
  if (results == nullptr || !results->is_array()) return out;
  for (const json::Value& r : results->as_array()) {
    const json::Value* name = r.find("name");
    const json::Value* lat = r.find("latitude");
    const json::Value* lon = r.find("longitude");
    // Each pointer is tested for null before its type, and one missing or mistyped member drops
    // this entry alone.
    if (name == nullptr || !name->is_string() || lat == nullptr || !lat->is_number() || lon == nullptr ||
        !lon->is_number())
      continue;
    City c;
    c.name = name->as_string();
    if (const json::Value* a = r.find("admin1"); a != nullptr && a->is_string()) c.admin1 = a->as_string();
    if (const json::Value* k = r.find("country"); k != nullptr && k->is_string()) c.country = k->as_string();
    c.latitude = lat->as_double();
    c.longitude = lon->as_double();
    const json::Value* tz = r.find("timezone");
    // An entry without a zone gets "auto", which meets the 1 to 64 byte rule of validate_city.
    // Lengths and coordinate ranges are not checked in this function.
    c.timezone = tz != nullptr && tz->is_string() ? tz->as_string() : std::string("auto");
    out.push_back(std::move(c));
  }
  return out;
}

json::Value city_json(const City& city) { return json::to_value(city); }

json::Value search_results_json(const std::vector<City>& cities) { return json::to_value(PlaceResults{cities}); }

}  // namespace kv::weather
