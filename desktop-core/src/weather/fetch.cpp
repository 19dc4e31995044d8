/*
 * Runs the forecast and place-search requests and turns their outcomes into JSON answers. A
 * forecast attempt flows from the stored city through the injected GET and the parser into the
 * cache, and the view is built from the cache. Failures take the same path as results, so the
 * screens get a view either way. get_weather and the refresh delay both judge freshness by the
 * time of the last attempt. The functions for saved settings build on these and wrap the view in
 * an answer.
 */
#include "weather/fetch.hpp"

#include "json/parse.hpp"
#include "json/record.hpp"
#include "weather/forecast.hpp"
#include "weather/settings.hpp"

namespace kv::weather {
namespace {
// Built only after the settings were saved, hence `ok` is true from the start.
struct CitySaved {
  bool ok = true;
  City city;
  json::Value weather;
};
struct DisplaySaved {
  bool ok = true;
  WeatherDisplayConfig weatherDisplay;
  json::Value weather;
};
}  // namespace
}  // namespace kv::weather

namespace kv::json {
template <>
struct RecordDef<kv::weather::CitySaved> {
  using A = kv::weather::CitySaved;
  static constexpr auto fields =
      std::make_tuple(required("ok", &A::ok), required("city", &A::city), required("weather", &A::weather));
};
template <>
struct RecordDef<kv::weather::DisplaySaved> {
  using A = kv::weather::DisplaySaved;
  static constexpr auto fields = std::make_tuple(required("ok", &A::ok), required("weatherDisplay", &A::weatherDisplay),
                                                 required("weather", &A::weather));
};
}  // namespace kv::json

KV_JSON_WRITER(kv::weather::CitySaved);
KV_JSON_WRITER(kv::weather::DisplaySaved);

namespace kv::weather {

std::string WeatherFeed::forecast_base_default() { return forecast_base_from_env(); }
std::string WeatherFeed::geocoding_base_default() { return geocoding_base_from_env(); }

// Size and transport problems are settled by reply_body before parsing, and its error text is
// passed on unchanged.
Result<json::Value> reply_json(HttpGetReply reply) {
  auto body = reply_body(std::move(reply), kReplyCapBytes);
  if (!body) return std::move(body).error();
  auto parsed = json::parse(*body, json::ParseOptions{json::DuplicateKeys::Fold});
  if (!parsed) return Error("响应不是有效的 JSON");
  return std::move(parsed).value();
}

// `env` is taken by value so that its functions live in the coroutine frame and can still be
// called after the await. The city is read once, so request, report and view use the same place
// even if the setting changes meanwhile.
boost::asio::awaitable<json::Value> fetch_weather(WeatherFeed& feed, WeatherEnv env) {
  const City city = env.city();
  // Starting with the offline error lets a disabled network skip the request and still be recorded
  // and published like any failed attempt.
  Result<json::Value> outcome = Error(std::string(kOfflineText));
  if (env.networkEnabled) {
    auto get = env.get(forecast_request_url(feed.forecastBase, city), {});
    HttpGetReply got = co_await std::move(get);
    auto reply = reply_json(std::move(got));
    if (reply.ok()) outcome = parse_forecast(city.name, *reply, env.nowSecs());
    else outcome = std::move(reply).error();
  }

  // The cache is entered only after the await. Building the view in the same step as the update
  // makes it show this attempt, not that of another fetch finishing at the same time.
  json::Value view = feed.cache.with([&](WeatherCache& c) {
    c.lastAttemptAt = env.nowSecs();
    if (outcome.ok()) {
      c.report = std::move(*outcome);
      c.error.reset();
    } else {
      // The previous report is left in place, so old data and a new error can stand side by side;
      // a success clears the error.
      c.error = outcome.error().message;
    }
    return weather_status_view(c, city.name);
  });
  weather_preview_report(view, env.display());
  // An unset std::function throws when called, so publishing is optional for the caller.
  if (env.publish) env.publish(view);
  co_return view;
}

json::Value weather_view(WeatherFeed& feed, const WeatherEnv& env) {
  const std::string name = env.city().name;
  const WeatherDisplayConfig display = env.display();
  json::Value view = feed.cache.with([&](const WeatherCache& c) { return weather_status_view(c, name); });
  weather_preview_report(view, display);
  return view;
}

boost::asio::awaitable<json::Value> get_weather(WeatherFeed& feed, WeatherEnv env) {
  const std::optional<int64_t> last = feed.cache.with([](const WeatherCache& c) { return c.lastAttemptAt; });
  // With a last attempt at 1000, a call at 1899 is answered from the cache and one at 1900
  // fetches. Failed attempts count as well, so errors do not cause a request per call.
  if (last && env.nowSecs() - *last <= kWeatherPeriodSecs - 1) co_return weather_view(feed, env);
  auto fetch = fetch_weather(feed, std::move(env));
  json::Value view = co_await std::move(fetch);
  co_return view;
}

// With a last attempt at 1000, the delay at 1300 is 600 seconds; at 2000 the sum is -100 and
// becomes 0.
int64_t weather_refresh_delay(const std::optional<int64_t>& last_attempt, int64_t now_secs) {
  if (!last_attempt) return 0;
  const int64_t delay = *last_attempt + kWeatherPeriodSecs - now_secs;
  return delay < 0 ? 0 : delay;
}

// The text is checked before the network switch, so an unusable query gets its own refusal even in
// offline mode. The cache is not touched.
boost::asio::awaitable<std::variant<json::Value, server::ApiError>> search_places(const WeatherFeed& feed,
                                                                                  WeatherEnv env, std::string q) {
  using Answer = std::variant<json::Value, server::ApiError>;
  auto text = place_search_text(q);
  if (auto* refused = std::get_if<server::ApiError>(&text)) co_return Answer(*refused);
  if (!env.networkEnabled) co_return Answer(server::ApiError{503, std::string(kOfflineText)});
  auto get = env.get(place_search_url(feed.geocodingBase, std::get<std::string>(text)), {});
  HttpGetReply got = co_await std::move(get);
  auto reply = reply_json(std::move(got));
  if (!reply.ok()) co_return Answer(place_search_failure(reply.error().message));
  co_return Answer(search_results_json(read_geocoding_results(*reply)));
}

// `saved` is only echoed in the answer; the fetch reads env.city(), so the new city must already
// be stored. Emptying the cache first keeps a failed fetch from showing the old place's report
// under the new name.
boost::asio::awaitable<json::Value> weather_city_saved(WeatherFeed& feed, WeatherEnv env, City saved) {
  feed.cache.set(WeatherCache{});
  auto fetch = fetch_weather(feed, std::move(env));
  json::Value view = co_await std::move(fetch);
  co_return json::to_value(CitySaved{true, saved, std::move(view)});
}

// Display settings affect only how the kept report is shown, so no request is made. Publishing
// comes before the view is moved into the answer.
json::Value weather_display_saved(WeatherFeed& feed, const WeatherEnv& env, const WeatherDisplayConfig& saved) {
  json::Value view = weather_view(feed, env);
  if (env.publish) env.publish(view);
  return json::to_value(DisplaySaved{true, saved, std::move(view)});
}

}  // namespace kv::weather
