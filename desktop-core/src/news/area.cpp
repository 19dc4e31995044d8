/*
 * Connects the news feed to the server: fetching with the stored settings, publishing the result,
 * and registering the "news" source with its built-in package. Both the refresh loop and the
 * source's preview go through refresh_news_async, while news_view only reads what is already kept.
 * The kept feed and the service addresses live in the NewsArea of the application state, which all
 * of these share.
 */
#include "news/area.hpp"

#include "custom/area.hpp"
#include "feeds/area.hpp"
#include "server/runtime.hpp"
#include "server/source_data.hpp"
#include "server/source_views.hpp"

namespace kv::news {

namespace {

// The lambda returns by value, so callers work on a copy of the settings and not on a reference
// into the persisted state.
NewsConfig stored_config(const server::AppState& state) {
  return state.read_persisted([](const PersistentState& p) { return p.newsConfig; });
}

}  // namespace

boost::asio::awaitable<json::Value> refresh_news_async(std::shared_ptr<server::AppState> state) {
  NewsArea& area = news_area(*state);
  NewsFetchContext ctx;
  ctx.endpoints = area.endpoints;
  ctx.network_enabled = state->options.network;
  // The two getters differ only in their reply cap: 262144 bytes for the built-in services, 4 MiB
  // for custom feeds.
  ctx.get = feeds::outside_get(*state, kNewsReplyCap);
  ctx.feed_get = feeds::outside_get(*state, kCustomFeedReplyCap);
  ctx.now_secs = feeds::now_secs;
  auto fetch = fetch_news(stored_config(*state), std::move(ctx), area.feed);
  json::Value view = co_await std::move(fetch);
  server::publish_custom_source_data(*state, "news", view);
  co_return view;
}

namespace {

// Drops the view, since the refresh has already published it by the time it returns.
boost::asio::awaitable<void> loop_attempt(std::shared_ptr<server::AppState> state) {
  auto op = refresh_news_async(std::move(state));
  (void)co_await std::move(op);
}

}  // namespace

json::Value news_view(server::AppState& state) { return news_view(stored_config(state), news_area(state).feed); }

void register_source_views(server::SourceViews& views) {
  // The view takes its settings from the query's persisted state instead of reading the stored
  // ones again. The stamp follows the feed's version alone, so it does not reflect a change of
  // settings.
  views.add({.type = "news",
             .place = 11,
             .view = [](server::AppState& state, const server::SourceQuery& q) {
               return news_view(q.persisted.newsConfig, news_area(state).feed);
             },
             .stamp = [](const server::AppState& state) { return news_area(state).feed.version(); },
             .preview = feeds::feed_preview(
                 [](const server::AppState& state) {
                   // True once at least one item is kept, whatever its age.
                   return !news_area(state).feed.with([](const NewsFeedState& f) { return f.items.empty(); });
                 },
                 refresh_news_async)});
  using namespace custom::builtin;
  views.add_builtin_package(
      "news", package({"news-ticker", "新闻热搜", "1.0.0", "轮播跑马灯热点资讯（AIHOT / Hacker News / V2EX / 自定义 RSS）",
                       {"news", "hot", "builtin"}, 0.96, 0.28, {{"news", "news"}},
                       column(4, nullptr,
                              {text("{{news.items.0.source}} · {{news.items.0.title | truncate:28}}", 12, "g100"),
                               list("{{news.items}}", "[{{item.source}}] {{item.title | truncate:24}}")})}));
}

void spawn_news_refresh_loop(std::shared_ptr<server::AppState> state, server::TaskHandle& handle) {
  feeds::FeedLoop loop;
  loop.packageId = "news-ticker";
  loop.sourceType = "news";
  // Empty until a first refresh has been recorded. Failed refreshes move this time as well, so a
  // failing service is not a reason for a shorter wait.
  loop.lastAttempt = [](server::AppState& s) {
    return news_area(s).feed.with([](const NewsFeedState& f) { return f.lastAttemptAt; });
  };
  loop.periodSecs = [](server::AppState&, int64_t) { return kNewsRefreshSecs; };
  loop.fetch = [](std::shared_ptr<server::AppState> s) { return loop_attempt(std::move(s)); };
  feeds::spawn_feed_loop(std::move(state), handle, std::move(loop));
}

}  // namespace kv::news
