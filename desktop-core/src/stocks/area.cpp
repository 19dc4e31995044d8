/*
 * Connects the kept quotes to the server: a refresh reads the stored watch list, runs one fetch
 * against the area's cache and publishes the resulting view as "stocks" source data. The source
 * view, its stamp and the refresh loop read that same cache, so they see what the last attempt
 * left there, whoever started it. The loop fetches through the same refresh function that the
 * endpoints use.
 */
#include "stocks/area.hpp"

#include "custom/area.hpp"
#include "feeds/area.hpp"
#include "server/runtime.hpp"
#include "server/source_data.hpp"
#include "server/source_views.hpp"

namespace kv::stocks {

namespace {

// The lambda returns the list by value, so a fetch under way keeps its own copy while the settings
// change.
std::vector<std::string> watch_list(const server::AppState& state) {
  return state.read_persisted([](const PersistentState& p) { return p.stockCodes; });
}

}  // namespace

boost::asio::awaitable<json::Value> refresh_stocks_async(std::shared_ptr<server::AppState> state) {
  StocksArea& area = stocks_area(*state);
  QuotesFetchContext ctx;
  ctx.base = area.base;
  ctx.network_enabled = state->options.network;
  ctx.get = feeds::outside_get(*state, kQuoteReplyCap);
  ctx.now_secs = feeds::now_secs;
  // The fetch holds a reference to area.cache while it is suspended; the shared_ptr parameter
  // stays in this coroutine's frame until the end and keeps the state alive for it.
  auto fetch = fetch_stock_quotes(watch_list(*state), std::move(ctx), area.cache);
  json::Value view = co_await std::move(fetch);
  // Runs after failed attempts too, because the fetch then still returns a view, with its stale
  // and reason members telling of the failure.
  server::publish_custom_source_data(*state, "stocks", view);
  co_return view;
}

namespace {

boost::asio::awaitable<void> loop_attempt(std::shared_ptr<server::AppState> state) {
  auto op = refresh_stocks_async(std::move(state));
  (void)co_await std::move(op);
}

}  // namespace

json::Value stocks_view(server::AppState& state) { return stocks_view(watch_list(state), stocks_area(state).cache); }

void register_source_views(server::SourceViews& views) {
  views.add({.type = "stocks",
             .place = 7,
             .view = [](server::AppState& state, const server::SourceQuery& q) {
               return stocks_view(q.persisted.stockCodes, stocks_area(state).cache);
             },
             .stamp = [](const server::AppState& state) { return stocks_area(state).cache.version(); },
             .preview = feeds::feed_preview(
                 [](const server::AppState& state) {
                   // True once at least one quote is kept. Old quotes count as well, since a
                   // failed attempt leaves them in place.
                   return !stocks_area(state).cache.with([](const StocksCache& c) { return c.quotes.empty(); });
                 },
                 refresh_stocks_async)});
  using namespace custom::builtin;
  views.add_builtin_package(
      "stocks", package({"stocks", "行情", "1.0.0", "自选行情（腾讯财经，延迟约 15 分钟，仅供参考）",
                         {"stocks", "builtin"}, 0.9, 0.4, {{"stocks", "stocks"}},
                         list("{{stocks.quotes}}",
                              "{{item.name}} {{item.price | fixed:2}} {{item.changePct | fixed:2}}%")}));
}

void spawn_stocks_refresh_loop(std::shared_ptr<server::AppState> state, server::TaskHandle& handle) {
  feeds::FeedLoop loop;
  loop.packageId = "stocks";
  loop.sourceType = "stocks";
  loop.lastAttempt = [](server::AppState& s) {
    return stocks_area(s).cache.with([](const StocksCache& c) { return c.lastAttemptAt; });
  };
  // Reads the watch list on each call, so an edited list or an opening market changes the period
  // without restarting the loop.
  loop.periodSecs = [](server::AppState& s, int64_t now) { return stock_refresh_period(watch_list(s), now); };
  loop.fetch = [](std::shared_ptr<server::AppState> s) { return loop_attempt(std::move(s)); };
  feeds::spawn_feed_loop(std::move(state), handle, std::move(loop));
}

}  // namespace kv::stocks
