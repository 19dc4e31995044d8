/*
 * Connects the weather code to the running application. weather_env adapts AppState to the small
 * set of functions the fetch code needs, and fetch_weather_async runs one attempt with it. The
 * "weather" source, its preview and the refresh loop all work on the same WeatherFeed cache, so a
 * fetch started by one is seen by the others. The world clock has no cache and is computed from
 * the stored settings and the query's time. Registration also adds the built-in screen packages
 * for both sources.
 */
#include "weather/area.hpp"

#include "base/clock.hpp"
#include "custom/area.hpp"
#include "feeds/area.hpp"
#include "server/runtime.hpp"
#include "server/source_data.hpp"
#include "server/source_views.hpp"
#include "weather/world_time.hpp"

namespace kv::weather {

namespace {

// Drops the view and gives the loop an awaitable without a value. Nothing is lost by that, because
// fetch_weather has already recorded the outcome in the cache and published it.
boost::asio::awaitable<void> loop_attempt(std::shared_ptr<server::AppState> state) {
  auto op = fetch_weather_async(std::move(state));
  (void)co_await std::move(op);
}

// The built-in packages of the weather and of the world clock.
void add_builtin_packages(server::SourceViews& views) {
  using namespace custom::builtin;
  // The templates name keys of the source's value as plain text, so the compiler does not notice
  // when a key is renamed in the view. `temp` and `city_dot` are shared to keep the weather
  // packages alike.
  const char* const temp = "{{weather.tempC | round}}°";
  const char* const city_dot = "{{weather.city}} · {{weather.textZh}}";
  // Shared by the four weather packages; the world clock passes its own pair.
  const std::vector<std::pair<const char*, const char*>> weather = {{"weather", "weather"}};
  views.add_builtin_package(
      "weather", package({"weather", "曲线天气", "1.1.0",
                          "当前气温、2D 气象图标、12 小时平滑温度曲线与 3 日预报（Open-Meteo）",
                          {"weather", "curve", "builtin"}, 0.92, 0.34, weather,
                          row(8, nullptr,
                              {column(4, nullptr,
                                      {text(temp, 24, "g100"), text("{{weather.city}} {{weather.textZh}}", 12, "g72")}),
                               list("{{weather.daily}}", "{{item.d}} {{item.maxC | round}}/{{item.minC | round}}", 1)})}));
  views.add_builtin_package(
      "weather", package({"weather-voxel", "3D 体素天气", "1.0.0",
                          "独立 Sprite-Stacking 3D 体素气象雕塑，支持头部视差旋转与雨雪雷暴粒子",
                          {"weather", "3d", "sprite-stack", "builtin"}, 0.56, 0.5, weather,
                          column(6, "center",
                                 {text(temp, 24, "g100"), divider(), text(city_dot, 12, "g72"),
                                  text("3D VOXEL WEATHER", 10, "g48")})}));
  views.add_builtin_package(
      "weather", package({"weather-window", "模拟天气窗", "1.0.0",
                          "独立空间建筑模拟窗（十字格窗 / 拱形天窗 / 落地宽窗），呈现纯 2D 窗外天象与雨雪光影",
                          {"weather", "window", "builtin"}, 0.86, 0.48, weather,
                          column(6, nullptr, {text(temp, 24, "g100"), divider(), text(city_dot, 12, "g72")})}));
  views.add_builtin_package(
      "weather", package({"weather-capsule", "极简天气胶囊", "1.0.0",
                          "独立极简圆角胶囊条，以 2D 像素气象图标、核心气温与风速高低温呈现实时天气",
                          {"weather", "capsule", "minimal", "builtin"}, 0.76, 0.22, weather,
                          row(8, "center", {text(temp, 24, "g100"), text(city_dot, 12, "g72", 1)})}));
  // The left column shows city 0 in large type, while the list runs over the whole array and so
  // includes that city again. The index in `cities.0` makes the order of the stored cities visible
  // here.
  views.add_builtin_package(
      "world_time",
      package({"world-time", "世界时间", "1.0.0", "多城市实时世界时钟，支持城市卡阵、昼夜晨昏线与极简横带",
               {"clock", "world", "builtin"}, 0.96, 0.34, {{"world_time", "world_time"}},
               row(10, "center",
                   {column(4, nullptr,
                           {text("{{world_time.cities.0.name}} {{world_time.cities.0.code}}", 12, "g72"),
                            text("{{world_time.cities.0.timeText}}", 24, "g100"),
                            text("{{world_time.cities.0.dateText}}", 10, "g48")}),
                    divider(),
                    list("{{world_time.cities}}",
                         "{{item.code}} {{item.name}} {{item.timeText}} ({{item.dateText}})", 1)})}));
}

}  // namespace

// The lambdas capture `state` by reference, so the result must not outlive the AppState. City and
// display settings are read anew at each call, whereas `networkEnabled` is copied once, when the
// environment is built.
WeatherEnv weather_env(server::AppState& state) {
  WeatherEnv env;
  // Uses the same cap as reply_json, so both stages agree on the largest reply.
  env.get = feeds::outside_get(state, kReplyCapBytes);
  env.nowSecs = feeds::now_secs;
  env.city = [&state] { return state.read_persisted([](const PersistentState& p) { return p.weatherCity; }); };
  env.display = [&state] { return state.read_persisted([](const PersistentState& p) { return p.weatherDisplay; }); };
  env.publish = [&state](const json::Value& view) { server::publish_custom_source_data(state, "weather", view); };
  env.networkEnabled = state.options.network;
  return env;
}

// The shared pointer is a by-value parameter and therefore lives in the coroutine frame. It keeps
// the AppState alive while the request is pending, which the feed reference and the environment's
// lambdas depend on.
boost::asio::awaitable<json::Value> fetch_weather_async(std::shared_ptr<server::AppState> state) {
  auto fetch = fetch_weather(weather_feed(*state), weather_env(*state));
  json::Value view = co_await std::move(fetch);
  co_return view;
}

// Calls the two-argument overload, not itself.
json::Value weather_view(server::AppState& state) { return weather_view(weather_feed(state), weather_env(state)); }

void register_source_views(server::SourceViews& views) {
  // The kept forecast with the record's city and display settings.
  views.add({.type = "weather",
             .place = 6,
             .view = [](server::AppState& state, const server::SourceQuery& q) {
               // City name and display settings come from the query's persisted record rather than
               // from a new read of the state, so the view matches the settings the query was made
               // with. Only the forecast is taken from the live cache.
               return weather_feed(state).cache.with([&](const WeatherCache& c) {
                 return build_weather_view(c, q.persisted.weatherCity.name, q.persisted.weatherDisplay);
               });
             },
             .stamp = [](const server::AppState& state) { return weather_feed(state).cache.version(); },
             .preview = feeds::feed_preview(
                 [](const server::AppState& state) {
                   // Tests for a report, not for a recent attempt. A failed fetch keeps the
                   // earlier report, so this stays true after an error; once weather_city_saved
                   // has emptied the cache it is false until a fetch succeeds.
                   return weather_feed(state).cache.with([](const WeatherCache& c) { return c.report.has_value(); });
                 },
                 fetch_weather_async)});
  // The record's cities at the whole second of `now` in the desktop's offset, which moves
  // only at whole seconds too: the value holds until the next second.
  views.add({.type = "world_time", .place = 12, .view = [](server::AppState&, const server::SourceQuery& q) {
               return server::SourceValue(world_time_view(q.persisted.worldTime, q.now, desktop_offset_minutes(q.now)),
                                          next_step_after(q.now, 1000));
             }});
  add_builtin_packages(views);
}

// Fills in the hooks of the generic feed loop. State and loop are moved into it, so neither may be
// used here afterwards.
void spawn_weather_refresh_loop(std::shared_ptr<server::AppState> state, server::TaskHandle& handle) {
  feeds::FeedLoop loop;
  loop.packageId = "weather";
  loop.sourceType = "weather";
  // fetch_weather sets this time for failed attempts too, so a failure counts as an attempt just
  // as a success does.
  loop.lastAttempt = [](server::AppState& s) {
    return weather_feed(s).cache.with([](const WeatherCache& c) { return c.lastAttemptAt; });
  };
  // The period is the same whatever state and time are passed in.
  loop.periodSecs = [](server::AppState&, int64_t) { return kWeatherPeriodSecs; };
  loop.fetch = [](std::shared_ptr<server::AppState> s) { return loop_attempt(std::move(s)); };
  feeds::spawn_feed_loop(std::move(state), handle, std::move(loop));
}

}  // namespace kv::weather
