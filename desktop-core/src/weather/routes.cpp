// The weather and world-time endpoints: the weather view, the place search, the city and
// display settings, the world-clock settings, view and catalogue.
#include <string>
#include <utility>
#include <variant>

#include "json/record.hpp"
#include "json/write.hpp"
#include "server/app_state.hpp"
#include "server/http.hpp"
#include "server/runtime.hpp"
#include "server/source_data.hpp"
#include "weather/area.hpp"
#include "weather/settings.hpp"
#include "weather/world_time.hpp"

namespace kv::weather {
namespace {

namespace asio = boost::asio;
using server::ApiError;
using server::Answer;
using server::HttpResponse;
using server::RequestContext;

asio::awaitable<Answer> get_weather_route(RequestContext& ctx) {
  // The copied pointer lives in the coroutine frame and keeps the state alive while the coroutine
  // is suspended at co_await.
  std::shared_ptr<server::AppState> state = ctx.state;
  auto get = get_weather(weather_feed(*state), weather_env(*state));
  json::Value view = co_await std::move(get);
  co_return json::Value(view);
}

asio::awaitable<Answer> get_weather_search(RequestContext& ctx) {
  auto query = server::read_query_object(ctx, {"q"});
  // The query is either a ready refusal, which is moved out as the answer, or the parsed object
  // read below.
  if (auto* refused = std::get_if<HttpResponse>(&query)) co_return std::move(*refused);
  const json::Value* q = std::get<json::Value>(query).find("q");
  // A missing or non-string q is passed on as an empty text. The copy gives the search a string
  // that does not depend on the parsed query.
  const std::string text = q != nullptr && q->is_string() ? std::string(q->as_string()) : std::string();

  std::shared_ptr<server::AppState> state = ctx.state;
  auto search = search_places(weather_feed(*state), weather_env(*state), text);
  auto found = co_await std::move(search);
  // A failed search arrives as a value, not as an exception, and becomes the answer unchanged.
  if (auto* err = std::get_if<ApiError>(&found)) co_return *err;
  co_return json::Value(std::get<json::Value>(found));
}

asio::awaitable<Answer> get_settings_weather(RequestContext& ctx) {
  // The callback returns the city by value, so the JSON is built from a copy after read_persisted
  // has finished.
  co_return json::Value(city_json(ctx.state->read_persisted([](const PersistentState& p) { return p.weatherCity; })));
}

// Validates, saves, then fetches, in that order: a refused city changes nothing, and the fetch
// runs for a city that has been stored. The answer is what the fetch step returns, so the caller
// waits for it.
asio::awaitable<Answer> put_settings_weather(RequestContext& ctx, City city_in) {
  auto checked = validate_city(city_in);
  if (auto* err = std::get_if<ApiError>(&checked)) co_return *err;
  // The get cannot throw, because the error alternative has already returned above.
  const City city = std::get<City>(std::move(checked));

  // Saved without a snapshot: the new forecast reaches the screens through the fetch.
  auto saved = ctx.state->change<std::monostate>({.publish = false}, [&](PersistentState& draft) -> server::Done {
    draft.weatherCity = city;
    return std::monostate{};
  });
  // A failed save ends the request here, before any forecast is fetched for a city that was not
  // stored.
  if (auto err = server::error_of(saved)) co_return *err;

  // Held across the co_await below, like the copy in get_weather_route.
  std::shared_ptr<server::AppState> state = ctx.state;
  auto fetch = weather_city_saved(weather_feed(*state), weather_env(*state), city);
  json::Value answer = co_await std::move(fetch);
  co_return json::Value(answer);
}

asio::awaitable<Answer> get_settings_weather_display(RequestContext& ctx) {
  co_return json::Value(
      weather_display_json(ctx.state->read_persisted([](const PersistentState& p) { return p.weatherDisplay; })));
}

// Has no co_await of its own, so it uses ctx.state directly and needs no separate copy of the
// pointer.
asio::awaitable<Answer> put_settings_weather_display(RequestContext& ctx, WeatherDisplayConfig display_in) {
  // A whole record: keys missing from the body take the defaults, not the stored values.
  auto checked = validate_weather_display(display_in);
  if (auto* err = std::get_if<ApiError>(&checked)) co_return *err;
  const WeatherDisplayConfig display = std::get<WeatherDisplayConfig>(std::move(checked));

  // Published together with the save, unlike the city, whose update travels with its forecast.
  auto saved = ctx.state->change<std::monostate>({.publish = true}, [&](PersistentState& draft) -> server::Done {
    draft.weatherDisplay = display;
    return std::monostate{};
  });
  if (auto err = server::error_of(saved)) co_return *err;
  // Reached only after a successful save; it passes on the validated settings without rereading
  // the stored ones.
  co_return json::Value(weather_display_saved(weather_feed(*ctx.state), weather_env(*ctx.state), display));
}

asio::awaitable<Answer> get_settings_world_time(RequestContext& ctx) {
  co_return Answer(ctx.state->read_persisted([](const PersistentState& p) { return p.worldTime; }));
}

// Saves the checked configuration, computes the view once, then sends that same view to the
// "world_time" source and to the caller, so both see the same result.
asio::awaitable<Answer> put_settings_world_time(RequestContext& ctx, WorldTimeConfig config_in) {
  // A whole record: keys missing from the body take the defaults, not the stored values.
  auto checked = validate_world_time(config_in);
  if (auto* err = std::get_if<ApiError>(&checked)) co_return *err;
  const WorldTimeConfig config = std::get<WorldTimeConfig>(std::move(checked));

  auto saved = ctx.state->change<std::monostate>({.publish = true}, [&](PersistentState& draft) -> server::Done {
    draft.worldTime = config;
    return std::monostate{};
  });
  // Returning here keeps an unsaved configuration from being published as source data.
  if (auto err = server::error_of(saved)) co_return *err;

  // The view from a fresh copy: a change made meanwhile may already show in it.
  json::Value view = world_time_view_now(ctx.state->read_persisted([](const PersistentState& p) { return p.worldTime; }));
  server::publish_custom_source_data(*ctx.state, "world_time", view);
  // The body pairs the configuration from this request with a view of the stored one, so the two
  // can differ when another change lands in between.
  co_return server::JsonText{world_time_saved_body(config, view)};
}

// The view is computed anew for each request from a copy of the stored settings.
asio::awaitable<Answer> get_world_time(RequestContext& ctx) {
  co_return json::Value(
      world_time_view_now(ctx.state->read_persisted([](const PersistentState& p) { return p.worldTime; })));
}

// The request is ignored: the catalogue depends on neither its parameters nor the stored settings.
asio::awaitable<Answer> get_world_time_catalog(RequestContext&) {
  co_return Answer(world_city_catalog());
}

}  // namespace

// Binds paths and verbs to the handlers above. Each settings path appears twice, for reading and
// for writing. With add_json the template argument must match the handler's second parameter,
// which receives the decoded body.
void register_routes(server::Router& router) {
  using server::http::verb;
  router.add(verb::get, "/api/weather", get_weather_route);
  router.add(verb::get, "/api/weather/search", get_weather_search);
  router.add(verb::get, "/api/settings/weather", get_settings_weather);
  router.add_json<City>(verb::put, "/api/settings/weather", put_settings_weather);
  router.add(verb::get, "/api/settings/weather-display", get_settings_weather_display);
  router.add_json<WeatherDisplayConfig>(verb::put, "/api/settings/weather-display", put_settings_weather_display);
  router.add(verb::get, "/api/settings/world-time", get_settings_world_time);
  router.add_json<WorldTimeConfig>(verb::put, "/api/settings/world-time", put_settings_world_time);
  router.add(verb::get, "/api/world-time", get_world_time);
  router.add(verb::get, "/api/world-time/catalog", get_world_time_catalog);
}

}  // namespace kv::weather
