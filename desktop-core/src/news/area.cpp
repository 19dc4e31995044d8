#include "news/area.hpp"

#include "custom/publish.hpp"
#include "feeds/outside.hpp"
#include "server/runtime.hpp"
#include "server/source_views.hpp"

namespace kv::news {

namespace {

NewsConfig stored_config(const server::AppState& state) {
  return state.read_persisted([](const PersistentState& p) { return p.newsConfig; });
}

}  // namespace

json::Value refresh_news(server::AppState& state) {
  NewsArea& area = news_area(state);
  NewsFetchContext ctx;
  ctx.endpoints = area.endpoints;
  ctx.network_enabled = state.options.network;
  ctx.get = feeds::outside_get(state, kNewsReplyCap);
  ctx.now_secs = feeds::now_secs;
  json::Value view = fetch_news(stored_config(state), ctx, area.feed);
  custom::publish_custom_source_data(state, "news", view);
  return view;
}

boost::asio::awaitable<json::Value> refresh_news_async(std::shared_ptr<server::AppState> state) {
  // The job holds a plain pointer (this frame keeps the state alive); see run_blocking.
  server::AppState* shared = state.get();
  auto job = [shared] { return refresh_news(*shared); };
  co_return co_await server::run_blocking(*shared->runtime, std::move(job));
}

json::Value news_view(server::AppState& state) { return news_view(stored_config(state), news_area(state).feed); }

void register_source_views(server::SourceViews& views) {
  views.add(
      "news",
      [](server::AppState& state, const server::SourceQuery& q) {
        return news_view(q.persisted.newsConfig, news_area(state).feed);
      },
      [](const server::AppState& state) { return news_area(state).feed.version(); });
}

void spawn_news_refresh_loop(std::shared_ptr<server::AppState> state, server::TaskHandle& handle) {
  feeds::FeedLoop loop;
  loop.packageId = "news-ticker";
  loop.sourceType = "news";
  loop.lastAttempt = [](server::AppState& s) {
    return news_area(s).feed.with([](const NewsFeedState& f) { return f.lastAttemptAt; });
  };
  loop.periodSecs = [](server::AppState&, int64_t) { return kNewsRefreshSecs; };
  loop.fetch = [](server::AppState& s) { (void)refresh_news(s); };
  feeds::spawn_feed_loop(std::move(state), handle, std::move(loop));
}

}  // namespace kv::news
