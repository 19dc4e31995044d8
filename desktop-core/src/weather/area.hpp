// What the weather area gives the assembly: its state (the forecast cache and the service
// bases), the weather and world-time endpoints, the "weather" and "world_time" data
// sources and the weather refresh loop.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "server/app_state.hpp"
#include "weather/fetch.hpp"

namespace kv::server {
class Router;
class SourceViews;
}  // namespace kv::server

namespace kv::weather {

inline WeatherFeed& weather_feed(const server::AppState& state) { return state.area<WeatherFeed>(); }

// The fetch's view of the shared state: the shared client, the wall clock, the stored
// city and display settings, the publication to the placed screens' weather sources.
WeatherEnv weather_env(server::AppState& state);

// One attempt; the view it gives (already published).
boost::asio::awaitable<json::Value> fetch_weather_async(std::shared_ptr<server::AppState> state);

// The current view without fetching.
json::Value weather_view(server::AppState& state);

void register_routes(server::Router& router);

// "weather" (the weather view) and "world_time" (the world-time view of the stored
// settings, now), with their built-in packages.
void register_source_views(server::SourceViews& views);

// Every 900 seconds while a weather screen or source is placed.
void spawn_weather_refresh_loop(std::shared_ptr<server::AppState> state, server::TaskHandle& handle);

}  // namespace kv::weather
