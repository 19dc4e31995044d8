/*
 * Turns a decoded forecast reply into the JSON weather report and builds the request addresses for
 * the forecast and the place search. parse_forecast reads the reply through small tolerant readers
 * that answer null or nullopt for absent or mistyped members, so only a missing "current" or a
 * missing current temperature makes it fail; other gaps become nulls, empty texts or fallback
 * codes. The address functions take a base from the environment or a default and append path and
 * query to it. The variables requested in forecast_request_url and the keys read in parse_forecast
 * must be changed together.
 */
#include "weather/forecast.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/percent.hpp"
#include "json/unicode.hpp"
#include "platform/env.hpp"
#include "weather/calendar.hpp"
#include "weather/codes.hpp"
#include "weather/view.hpp"

namespace kv::weather {

namespace {

// Has static lifetime because member and element hand it out by reference. Being null, it can be
// passed to them again, so chained lookups need no checks in between.
const json::Value kMissing;

// A member of an object; null when `v` is not an object or has no such member.
const json::Value& member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr ? *m : kMissing;
}

// Element i of an array; null past its end or when `v` is not an array.
const json::Value& element(const json::Value& v, size_t i) {
  // The type test comes first because as_array is meant for arrays only. The bound test lets a
  // column be shorter than the "time" array it is read beside.
  if (!v.is_array() || i >= v.as_array().size()) return kMissing;
  return v.as_array()[i];
}

std::optional<double> as_number(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  return v.as_double();
}

// A JSON integer (no fraction, no exponent) that fits a signed 64-bit value.
std::optional<int64_t> as_integer(const json::Value& v) {
  if (v.kind() == json::Kind::Int) return v.as_int();
  // An unsigned value above 9223372036854775807 yields nullopt here; the cast alone would turn it
  // into a negative number.
  if (v.kind() == json::Kind::UInt && v.as_uint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v.as_uint());
  return std::nullopt;
}

// Anything but a string reads as the empty text, which clock_text and weekday_text both answer
// with an empty text.
std::string_view as_text(const json::Value& v) {
  return v.is_string() ? std::string_view(v.as_string()) : std::string_view();
}

std::optional<double> one_decimal(const json::Value& v) {
  auto n = as_number(v);
  if (!n) return std::nullopt;
  const double r = round_one_decimal(*n);
  // Tested after rounding because the multiplication by 10 can overflow: 1e308 is finite, yet it
  // rounds to infinity and is reported as null.
  if (!std::isfinite(r)) return std::nullopt;
  return r;
}

// Digits of s[pos..] as a number: at least one, at most max_digits.
std::optional<int> take_number(std::string_view s, size_t& pos, size_t max_digits) {
  // Advances the caller's pos past the digits taken. The digit limit also keeps n within int, as
  // the callers ask for at most 6 digits (999999).
  size_t start = pos;
  int n = 0;
  while (pos < s.size() && pos - start < max_digits && s[pos] >= '0' && s[pos] <= '9') n = n * 10 + (s[pos++] - '0');
  if (pos == start) return std::nullopt;
  return n;
}

}  // namespace

// Scales, rounds to a whole number and scales back: 21.25 becomes 212.5, then 213, then 21.3.
double round_one_decimal(double x) { return std::round(x * 10.0) / 10.0; }

std::string clock_text(std::string_view timestamp) {
  const size_t t = timestamp.find('T');
  if (t == std::string_view::npos) return {};
  // When "T" is the last character, t + 1 equals the length, which substr accepts, and the result
  // is empty.
  return std::string(text::take_scalars(timestamp.substr(t + 1), 5));
}

// Walks the text with one shared position. "2024-06-01" gives year 2024, month 6 and day 1, ends
// exactly at the text's length and comes out as "周六".
std::string weekday_text(std::string_view date) {
  static constexpr std::array<std::string_view, 7> kNames{"周一", "周二", "周三", "周四", "周五", "周六", "周日"};
  size_t pos = 0;
  auto y = take_number(date, pos, 6);
  // The bound is tested before the character is read, and pos++ steps over the separator in the
  // same test, so the next number starts right behind the "-".
  if (!y || pos >= date.size() || date[pos++] != '-') return {};
  auto m = take_number(date, pos, 2);
  if (!m || pos >= date.size() || date[pos++] != '-') return {};
  auto d = take_number(date, pos, 2);
  if (!d || pos != date.size()) return {};
  // The month range is checked first so that days_in_month is only asked about months 1 to 12.
  if (*m < 1 || *m > 12 || *d < 1 || *d > days_in_month(*y, *m)) return {};
  // The names start at Monday, so weekday_of has to count from 0 for Monday to 6 for Sunday.
  return std::string(kNames[static_cast<size_t>(weekday_of(CivilDate{*y, *m, *d}))]);
}

Result<json::Value> parse_forecast(std::string_view city_name, const json::Value& reply, int64_t fetched_at_secs) {
  const json::Value* current = reply.find("current");
  if (current == nullptr) return Error(std::string(kMissingCurrent));
  // Only asks that the temperature be a number; the report's own value is read again below through
  // one_decimal.
  auto temperature = as_number(member(*current, "temperature_2m"));
  if (!temperature) return Error(std::string(kMissingTemperature));

  // A missing or non-integer code becomes -1, and a missing is_day counts as day. Both are settled
  // before the lookup because the text and icon depend on the pair.
  const int64_t code = as_integer(member(*current, "weather_code")).value_or(-1);
  const bool is_day = as_integer(member(*current, "is_day")).value_or(1) != 0;
  const WeatherCodeInfo info = lookup_weather_code(code, is_day);

  WeatherReport report;
  report.city = std::string(city_name);
  const json::Value& hours = member(reply, "hourly");
  // The "time" array sets the number of points. Temperatures and probabilities are matched to it
  // by index, so a shorter column gives null members and no point is dropped.
  if (const json::Value& times = member(hours, "time"); times.is_array()) {
    const json::Value& temps = member(hours, "temperature_2m");
    const json::Value& pops = member(hours, "precipitation_probability");
    for (size_t i = 0; i < times.as_array().size(); ++i)
      report.hourly.push_back(HourPoint{clock_text(as_text(times.as_array()[i])), one_decimal(element(temps, i)),
                                        as_integer(element(pops, i))});
  }

  const json::Value& days = member(reply, "daily");
  if (const json::Value& dates = member(days, "time"); dates.is_array()) {
    const json::Value& maxima = member(days, "temperature_2m_max");
    const json::Value& minima = member(days, "temperature_2m_min");
    const json::Value& codes = member(days, "weather_code");
    for (size_t i = 0; i < dates.as_array().size(); ++i) {
      const int64_t day_code = as_integer(element(codes, i)).value_or(-1);
      // Days take the daytime icon whatever the current is_day says.
      report.daily.push_back(DayPoint{weekday_text(as_text(dates.as_array()[i])), one_decimal(element(maxima, i)),
                                      one_decimal(element(minima, i)), day_code,
                                      lookup_weather_code(day_code, true).icon});
    }
  }

  // A missing or non-string first entry gives null, whereas a string without "T" gives an empty
  // text.
  auto first_clock = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value& first = element(member(days, key), 0);
    if (!first.is_string()) return std::nullopt;
    return clock_text(first.as_string());
  };

  report.tempC = one_decimal(member(*current, "temperature_2m"));
  report.feelsC = one_decimal(member(*current, "apparent_temperature"));
  report.humidity = as_integer(member(*current, "relative_humidity_2m"));
  report.windKmh = one_decimal(member(*current, "wind_speed_10m"));
  report.code = code;
  report.isDay = is_day;
  report.textZh = info.textZh;
  report.icon = info.icon;
  report.sunrise = first_clock("sunrise");
  report.sunset = first_clock("sunset");
  // stale and reason keep their defaults, false and null; weather_status_view overrides them in
  // the view after a failed attempt.
  report.observedAt = fetched_at_secs;
  return json::to_value(report);
}

// ---- request addresses ---------------------------------------------------------------------

std::string service_base(const char* env_value, std::string_view fallback) {
  // Constructing a string_view from a null pointer is undefined, so an unset variable is mapped to
  // an empty view first.
  std::string_view v = env_value != nullptr ? std::string_view(env_value) : std::string_view();
  if (!text::is_valid_utf8(v)) v = {};
  // Blanks go before slashes, since a trailing blank would hide the "/" from the loop. A value of
  // only "/" ends up empty and selects the fallback.
  v = text::trim(v);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v.empty() ? fallback : v);
}

namespace {

std::string service_base_from_env(const char* name, std::string_view fallback) {
  // v stays alive until service_base has returned its own string, so the pointer passed on remains
  // valid.
  const auto v = platform::env_value(name);
  return service_base(v ? v->c_str() : nullptr, fallback);
}

}  // namespace

std::string forecast_base_from_env() { return service_base_from_env("KORVANE_WEATHER_URL", kDefaultForecastBase); }

std::string geocoding_base_from_env() {
  return service_base_from_env("KORVANE_GEOCODING_URL", kDefaultGeocodingBase);
}

std::string plain_decimal(double degrees) {
  if (std::isnan(degrees)) return "NaN";
  if (std::isinf(degrees)) return degrees > 0 ? "inf" : "-inf";
  // Shortest round-trip text in fixed notation: 30 for 30.0, 0.0000001 for 1e-7.
  std::array<char, 400> buf{};
  // Fixed notation of a double needs at most about 330 characters, sign and leading zeros
  // included, so the buffer suffices and only the end pointer is used.
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), degrees, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

std::string forecast_request_url(std::string_view base, const City& city) {
  std::string url(base);
  // The path brings its own leading slash, which is why service_base strips trailing ones.
  url += "/v1/forecast?latitude=";
  url += plain_decimal(city.latitude);
  url += "&longitude=";
  url += plain_decimal(city.longitude);
  // clock_text copies the hour and minute without conversion, so the reply must already carry
  // local times; timezone=auto asks for the zone of the coordinates.
  url +=
      "&current=temperature_2m,apparent_temperature,relative_humidity_2m,weather_code,wind_speed_10m,is_day"
      "&hourly=temperature_2m,precipitation_probability"
      "&daily=temperature_2m_max,temperature_2m_min,weather_code,sunrise,sunset"
      "&forecast_hours=12&forecast_days=3&timezone=auto";
  return url;
}

// Only the name is percent-encoded; the base is inserted as given.
std::string place_search_url(std::string_view base, std::string_view trimmed_name) {
  return std::string(base) + "/v1/search?name=" + percent_encode(trimmed_name) + "&count=8&language=zh";
}

}  // namespace kv::weather
