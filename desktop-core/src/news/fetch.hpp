// One refresh of the news: every enabled source, then every custom feed, one request at a
// time (each awaited); the lists merged and the outcome kept.
#pragma once

#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "base/http_get.hpp"
#include "base/locked.hpp"
#include "json/value.hpp"
#include "news/feed.hpp"
#include "storage/records.hpp"

namespace kv::news {

inline constexpr std::string_view kOfflineText = "离线模式：未启用联网抓取";

struct NewsFetchContext {
  NewsEndpoints endpoints;
  bool network_enabled = true;
  HttpGet get;
  // The GET of the custom feeds, with their larger cap; `get` when unset.
  HttpGet feed_get;
  // Current Unix time in whole seconds.
  std::function<int64_t()> now_secs;
};

// The per-source lists and errors of one refresh (no lock held, requests in turn).
struct SourceResults {
  std::vector<std::vector<NewsItem>> lists;
  std::vector<std::string> errors;
};
boost::asio::awaitable<SourceResults> collect_news_sources(NewsConfig config, NewsFetchContext ctx);

// Runs one refresh, stores its outcome in `feed` (which must outlive the call) and returns
// the news view built under the feed lock. Never fails: problems end up in the kept error
// text and the view's reason.
boost::asio::awaitable<json::Value> fetch_news(NewsConfig config, NewsFetchContext ctx,
                                               Locked<NewsFeedState>& feed);

}  // namespace kv::news
