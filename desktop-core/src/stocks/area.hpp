// What the stocks area gives the assembly: its state (the kept quotes and the service
// base), the stocks endpoints, the "stocks" data source and the stocks refresh loop.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/locked.hpp"
#include "server/app_state.hpp"
#include "stocks/quotes.hpp"

namespace kv::server {
class Router;
class SourceViews;
}  // namespace kv::server

namespace kv::stocks {

struct StocksArea {
  Locked<StocksCache> cache;
  std::string base = quotes_base_from_env();
};

inline StocksArea& stocks_area(const server::AppState& state) { return state.area<StocksArea>(); }

// One attempt for the stored watch list, published to the placed screens' stocks
// sources; the view.
boost::asio::awaitable<json::Value> refresh_stocks_async(std::shared_ptr<server::AppState> state);

// The current view without fetching.
json::Value stocks_view(server::AppState& state);

void register_routes(server::Router& router);

// "stocks", with its built-in package.
void register_source_views(server::SourceViews& views);

// Every 30 seconds while a watched market trades, else every 600 seconds, while a stocks
// screen or source is placed.
void spawn_stocks_refresh_loop(std::shared_ptr<server::AppState> state, server::TaskHandle& handle);

}  // namespace kv::stocks
