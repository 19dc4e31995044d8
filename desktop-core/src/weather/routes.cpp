// The weather and world-time endpoints: the weather view, the place search, the city and
// display settings, the world-clock settings, view and catalogue.
#include <string>
#include <utility>
#include <variant>

#include "custom/publish.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "server/app_state.hpp"
#include "server/http.hpp"
#include "weather/area.hpp"
#include "weather/settings.hpp"
#include "weather/world_time.hpp"

namespace kv::weather {
namespace {

namespace asio = boost::asio;
using server::ApiError;
using server::HttpResponse;
using server::RequestContext;

HttpResponse value_response(const json::Value& v) { return server::json_response(json::to_string(v)); }

asio::awaitable<HttpResponse> get_weather_route(RequestContext& ctx) {
  std::shared_ptr<server::AppState> state = ctx.state;
  server::AppState* shared = state.get();
  auto job = [shared] { return get_weather(weather_feed(*shared), weather_env(*shared)); };
  json::Value view = co_await server::run_blocking(*shared->runtime, std::move(job));
  co_return value_response(view);
}

asio::awaitable<HttpResponse> get_weather_search(RequestContext& ctx) {
  auto query = server::read_query_object(ctx, {"q"});
  if (auto* refused = std::get_if<HttpResponse>(&query)) co_return std::move(*refused);
  const json::Value* q = std::get<json::Value>(query).find("q");
  const std::string text = q != nullptr && q->is_string() ? std::string(q->as_string()) : std::string();

  std::shared_ptr<server::AppState> state = ctx.state;
  server::AppState* shared = state.get();
  const std::string* text_ptr = &text;
  auto job = [shared, text_ptr] { return search_places(weather_feed(*shared), weather_env(*shared), *text_ptr); };
  auto found = co_await server::run_blocking(*shared->runtime, std::move(job));
  if (auto* err = std::get_if<ApiError>(&found)) co_return server::api_error_response(*err);
  co_return value_response(std::get<json::Value>(found));
}

asio::awaitable<HttpResponse> get_settings_weather(RequestContext& ctx) {
  co_return value_response(city_json(ctx.state->read_persisted([](const PersistentState& p) { return p.weatherCity; })));
}

asio::awaitable<HttpResponse> put_settings_weather(RequestContext& ctx) {
  auto body = server::read_json_body<City>(ctx);
  if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
  auto checked = validate_city(std::get<City>(body));
  if (auto* err = std::get_if<ApiError>(&checked)) co_return server::api_error_response(*err);
  const City city = std::get<City>(std::move(checked));

  // Saved without a snapshot: the new forecast reaches the screens through the fetch.
  auto saved = ctx.state->change<std::monostate>({.publish = false}, [&](PersistentState& draft) -> server::Done {
    draft.weatherCity = city;
    return std::monostate{};
  });
  if (auto err = server::error_of(saved)) co_return server::api_error_response(*err);

  std::shared_ptr<server::AppState> state = ctx.state;
  server::AppState* shared = state.get();
  const City* city_ptr = &city;
  auto job = [shared, city_ptr] { return weather_city_saved(weather_feed(*shared), weather_env(*shared), *city_ptr); };
  json::Value answer = co_await server::run_blocking(*shared->runtime, std::move(job));
  co_return value_response(answer);
}

asio::awaitable<HttpResponse> get_settings_weather_display(RequestContext& ctx) {
  co_return value_response(
      weather_display_json(ctx.state->read_persisted([](const PersistentState& p) { return p.weatherDisplay; })));
}

asio::awaitable<HttpResponse> put_settings_weather_display(RequestContext& ctx) {
  // A whole record: keys missing from the body take the defaults, not the stored values.
  auto body = server::read_json_body<WeatherDisplayConfig>(ctx);
  if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
  auto checked = validate_weather_display(std::get<WeatherDisplayConfig>(body));
  if (auto* err = std::get_if<ApiError>(&checked)) co_return server::api_error_response(*err);
  const WeatherDisplayConfig display = std::get<WeatherDisplayConfig>(std::move(checked));

  auto saved = ctx.state->change<std::monostate>({.publish = true}, [&](PersistentState& draft) -> server::Done {
    draft.weatherDisplay = display;
    return std::monostate{};
  });
  if (auto err = server::error_of(saved)) co_return server::api_error_response(*err);
  co_return value_response(weather_display_saved(weather_feed(*ctx.state), weather_env(*ctx.state), display));
}

asio::awaitable<HttpResponse> get_settings_world_time(RequestContext& ctx) {
  co_return server::record_response(ctx.state->read_persisted([](const PersistentState& p) { return p.worldTime; }));
}

asio::awaitable<HttpResponse> put_settings_world_time(RequestContext& ctx) {
  // A whole record: keys missing from the body take the defaults, not the stored values.
  auto body = server::read_json_body<WorldTimeConfig>(ctx);
  if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
  auto checked = validate_world_time(std::get<WorldTimeConfig>(body));
  if (auto* err = std::get_if<ApiError>(&checked)) co_return server::api_error_response(*err);
  const WorldTimeConfig config = std::get<WorldTimeConfig>(std::move(checked));

  auto saved = ctx.state->change<std::monostate>({.publish = true}, [&](PersistentState& draft) -> server::Done {
    draft.worldTime = config;
    return std::monostate{};
  });
  if (auto err = server::error_of(saved)) co_return server::api_error_response(*err);

  // The view from a fresh copy: a change made meanwhile may already show in it.
  json::Value view = world_time_view_now(ctx.state->read_persisted([](const PersistentState& p) { return p.worldTime; }));
  custom::publish_custom_source_data(*ctx.state, "world_time", view);
  co_return server::json_response(world_time_saved_body(config, view));
}

asio::awaitable<HttpResponse> get_world_time(RequestContext& ctx) {
  co_return value_response(
      world_time_view_now(ctx.state->read_persisted([](const PersistentState& p) { return p.worldTime; })));
}

asio::awaitable<HttpResponse> get_world_time_catalog(RequestContext&) {
  co_return server::record_response(world_city_catalog());
}

}  // namespace

void register_routes(server::Router& router) {
  using server::http::verb;
  router.add(verb::get, "/api/weather", get_weather_route);
  router.add(verb::get, "/api/weather/search", get_weather_search);
  router.add(verb::get, "/api/settings/weather", get_settings_weather);
  router.add(verb::put, "/api/settings/weather", put_settings_weather);
  router.add(verb::get, "/api/settings/weather-display", get_settings_weather_display);
  router.add(verb::put, "/api/settings/weather-display", put_settings_weather_display);
  router.add(verb::get, "/api/settings/world-time", get_settings_world_time);
  router.add(verb::put, "/api/settings/world-time", put_settings_world_time);
  router.add(verb::get, "/api/world-time", get_world_time);
  router.add(verb::get, "/api/world-time/catalog", get_world_time_catalog);
}

}  // namespace kv::weather
