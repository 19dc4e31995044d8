#include "weather/area.hpp"

#include "base/clock.hpp"
#include "feeds/outside.hpp"
#include "server/runtime.hpp"
#include "server/source_data.hpp"
#include "server/source_views.hpp"
#include "weather/world_time.hpp"

namespace kv::weather {

namespace {

boost::asio::awaitable<void> loop_attempt(std::shared_ptr<server::AppState> state) {
  auto op = fetch_weather_async(std::move(state));
  (void)co_await std::move(op);
}

}  // namespace

WeatherEnv weather_env(server::AppState& state) {
  WeatherEnv env;
  env.get = feeds::outside_get(state, kReplyCapBytes);
  env.nowSecs = feeds::now_secs;
  env.city = [&state] { return state.read_persisted([](const PersistentState& p) { return p.weatherCity; }); };
  env.display = [&state] { return state.read_persisted([](const PersistentState& p) { return p.weatherDisplay; }); };
  env.publish = [&state](const json::Value& view) { server::publish_custom_source_data(state, "weather", view); };
  env.networkEnabled = state.options.network;
  return env;
}

boost::asio::awaitable<json::Value> fetch_weather_async(std::shared_ptr<server::AppState> state) {
  auto fetch = fetch_weather(weather_feed(*state), weather_env(*state));
  json::Value view = co_await std::move(fetch);
  co_return view;
}

json::Value weather_view(server::AppState& state) { return weather_view(weather_feed(state), weather_env(state)); }

void register_source_views(server::SourceViews& views) {
  // The kept forecast with the record's city and display settings.
  views.add(
      "weather",
      [](server::AppState& state, const server::SourceQuery& q) {
        return weather_feed(state).cache.with([&](const WeatherCache& c) {
          return build_weather_view(c, q.persisted.weatherCity.name, q.persisted.weatherDisplay);
        });
      },
      [](const server::AppState& state) { return weather_feed(state).cache.version(); });
  // The record's cities at the whole second of `now` in the desktop's offset, which moves
  // only at whole seconds too: the value holds until the next second.
  views.add("world_time", [](server::AppState&, const server::SourceQuery& q) {
    return server::SourceValue(world_time_view(q.persisted.worldTime, q.now, desktop_offset_minutes(q.now)),
                               next_step_after(q.now, 1000));
  });
}

void spawn_weather_refresh_loop(std::shared_ptr<server::AppState> state, server::TaskHandle& handle) {
  feeds::FeedLoop loop;
  loop.packageId = "weather";
  loop.sourceType = "weather";
  loop.lastAttempt = [](server::AppState& s) {
    return weather_feed(s).cache.with([](const WeatherCache& c) { return c.lastAttemptAt; });
  };
  loop.periodSecs = [](server::AppState&, int64_t) { return kWeatherPeriodSecs; };
  loop.fetch = [](std::shared_ptr<server::AppState> s) { return loop_attempt(std::move(s)); };
  feeds::spawn_feed_loop(std::move(state), handle, std::move(loop));
}

}  // namespace kv::weather
