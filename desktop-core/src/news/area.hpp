// What the news area gives the assembly: its state (the kept news and the service bases),
// the news endpoints, the "news" data source and the news refresh loop.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/locked.hpp"
#include "news/feed.hpp"
#include "news/fetch.hpp"
#include "server/app_state.hpp"

namespace kv::server {
class Router;
class SourceViews;
}  // namespace kv::server

namespace kv::news {

struct NewsArea {
  Locked<NewsFeedState> feed;
  NewsEndpoints endpoints = news_endpoints_from_env();
};

inline NewsArea& news_area(const server::AppState& state) { return state.area<NewsArea>(); }

// One refresh with the stored settings, published to the placed screens' news sources;
// the view.
boost::asio::awaitable<json::Value> refresh_news_async(std::shared_ptr<server::AppState> state);

// The current view without fetching.
json::Value news_view(server::AppState& state);

void register_routes(server::Router& router);

// "news", with its built-in package.
void register_source_views(server::SourceViews& views);

// Every 600 seconds while a news screen or source is placed.
void spawn_news_refresh_loop(std::shared_ptr<server::AppState> state, server::TaskHandle& handle);

}  // namespace kv::news
