// One forecast fetch from start to end, the freshness rule of the weather answer and the
// place search, written against a small injected GET so that any outbound client can
// carry them. The fetches are coroutines awaiting the GET; nothing here holds a lock
// while it runs. The feed passed by reference must outlive the call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/http_get.hpp"
#include "base/locked.hpp"
#include "base/result.hpp"
#include "json/value.hpp"
#include "server/api_error.hpp"
#include "storage/records.hpp"
#include "weather/view.hpp"

namespace kv::weather {

inline constexpr size_t kReplyCapBytes = 262'144;
inline constexpr int64_t kWeatherPeriodSecs = 900;
inline constexpr std::string_view kOfflineText = "离线模式：未启用联网抓取";

// The body of a reply as JSON, or its failure text: those of reply_body (base/http_get.hpp)
// with the 256 KiB cap, then "响应不是有效的 JSON".
Result<json::Value> reply_json(HttpGetReply reply);

// The weather area's own state: the cache and the two service bases.
struct WeatherFeed {
  Locked<WeatherCache> cache;
  std::string forecastBase = forecast_base_default();
  std::string geocodingBase = geocoding_base_default();

  static std::string forecast_base_default();
  static std::string geocoding_base_default();
};

// What the fetch reads and does outside the weather area.
struct WeatherEnv {
  HttpGet get;
  std::function<int64_t()> nowSecs;                   // whole Unix seconds
  std::function<City()> city;                         // the stored city
  std::function<WeatherDisplayConfig()> display;      // the stored display settings
  std::function<void(const json::Value&)> publish;    // the view to the screens' weather sources
  bool networkEnabled = true;
};

// One attempt: request, parse, record in the cache (time always, error or report), build
// the view, publish it and give it. Never fails.
boost::asio::awaitable<json::Value> fetch_weather(WeatherFeed& feed, WeatherEnv env);

// The current view without fetching.
json::Value weather_view(WeatherFeed& feed, const WeatherEnv& env);

// GET /api/weather: the cached view while the last attempt is at most 899 seconds old
// (or lies in the future), else a fetch first.
boost::asio::awaitable<json::Value> get_weather(WeatherFeed& feed, WeatherEnv env);

// Seconds until the refresh loop's next fetch: 0 without an attempt or once overdue.
int64_t weather_refresh_delay(const std::optional<int64_t>& last_attempt, int64_t now_secs);

// GET /api/weather/search?q=…: {"results": […]} or the 400 / 503 / 502 answer.
boost::asio::awaitable<std::variant<json::Value, server::ApiError>> search_places(const WeatherFeed& feed,
                                                                                  WeatherEnv env, std::string q);

// PUT /api/settings/weather after the save: forget the old place, fetch the new one, and
// the answer {"ok": true, "city": …, "weather": …}.
boost::asio::awaitable<json::Value> weather_city_saved(WeatherFeed& feed, WeatherEnv env, City saved);

// PUT /api/settings/weather-display after the save and the snapshot: the new view,
// published, and the answer {"ok": true, "weatherDisplay": …, "weather": …}.
json::Value weather_display_saved(WeatherFeed& feed, const WeatherEnv& env, const WeatherDisplayConfig& saved);

}  // namespace kv::weather
