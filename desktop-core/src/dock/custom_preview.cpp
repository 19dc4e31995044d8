// POST /api/custom-screens/{id}/preview: what an installed package would show right now,
// each of its sources gathered on the spot. It lives here because it reads every area
// that feeds a source type.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/agents_status.hpp"
#include "custom/area.hpp"
#include "custom/fetch.hpp"
#include "custom/package.hpp"
#include "custom/view.hpp"
#include "dock/routes.hpp"
#include "dock/snapshot.hpp"
#include "json/record.hpp"
#include "news/area.hpp"
#include "server/app_state.hpp"
#include "server/http.hpp"
#include "server/runtime.hpp"
#include "stocks/area.hpp"
#include "weather/area.hpp"

namespace kv::dock {
namespace {
// The preview: the package's view, each source's value in the package's order, and the
// failures of the sources that could not be read.
struct PreviewAnswer {
  json::Value view;
  json::Entries<json::Value> data;
  std::vector<std::string> errors;
};
}  // namespace
}  // namespace kv::dock

namespace kv::json {
template <>
struct RecordDef<kv::dock::PreviewAnswer> {
  using R = kv::dock::PreviewAnswer;
  static constexpr auto fields =
      std::make_tuple(required("template", &R::view), required("data", &R::data), required("errors", &R::errors));
};
}  // namespace kv::json

KV_JSON_WRITER(kv::dock::PreviewAnswer);

namespace kv::dock {
namespace {

using server::Answer;
using server::RequestContext;

// The weather, quotes and news that nothing fetched yet are fetched now (and stored and
// published as their loops do); what is held is shown as the screens show it.
boost::asio::awaitable<std::optional<json::Value>> first_fetch(std::shared_ptr<server::AppState> state,
                                                               custom::DataSourceKind kind) {
  server::AppState* s = state.get();
  bool held = true;
  if (kind == custom::DataSourceKind::Weather)
    held = weather::weather_feed(*s).cache.with([](const weather::WeatherCache& c) { return c.report.has_value(); });
  else if (kind == custom::DataSourceKind::Stocks)
    held = !stocks::stocks_area(*s).cache.with([](const stocks::StocksCache& c) { return c.quotes.empty(); });
  else if (kind == custom::DataSourceKind::News)
    held = !news::news_area(*s).feed.with([](const news::NewsFeedState& f) { return f.items.empty(); });
  if (held) co_return std::nullopt;
  std::optional<boost::asio::awaitable<json::Value>> fetch;
  if (kind == custom::DataSourceKind::Weather) fetch = weather::fetch_weather_async(state);
  else if (kind == custom::DataSourceKind::Stocks) fetch = stocks::refresh_stocks_async(state);
  else fetch = news::refresh_news_async(state);
  json::Value view = co_await std::move(*fetch);
  co_return view;
}

boost::asio::awaitable<Answer> post_custom_screen_preview(RequestContext& ctx) {
  std::shared_ptr<server::AppState> state = ctx.state;
  const std::string id = ctx.params.at(0);
  // A copy: the package may change or go while its sources are fetched.
  auto entry = custom::custom_area(*state).screens.with(
      [&](const custom::CustomScreenStore& store) -> std::optional<custom::CustomScreenListEntry> {
        auto it = store.packages.find(id);
        if (it == store.packages.end() || !it->second.package) return std::nullopt;
        return custom::custom_screen_list_entry(id, it->second);
      });
  if (!entry) co_return server::ApiError{404, "屏幕包不存在"};

  const server::DockSnapshot snapshot = lock_and_build_snapshot(*state);
  PreviewAnswer answer;
  // One source after another, in the package's order.
  for (const custom::DataSource& source : entry->package->sources) {
    json::Value value;
    // No co_await inside a switch or a declaring if (the coroutine style of
    // server/runtime.hpp).
    const custom::DataSourceKind kind = source.kind;
    if (kind == custom::DataSourceKind::Http) {
      auto get = custom::http_get_checked(state, id, source.name, source);
      Result<json::Value> fetched = co_await std::move(get);
      if (fetched.ok()) value = std::move(fetched).value();
      else answer.errors.push_back(source.name + "：" + fetched.error().message);
    } else if (kind == custom::DataSourceKind::Agents) {
      auto status = agents::agents_status_json(state);
      value = co_await std::move(status);
    } else if (kind == custom::DataSourceKind::Weather || kind == custom::DataSourceKind::Stocks ||
               kind == custom::DataSourceKind::News) {
      auto first = first_fetch(state, kind);
      std::optional<json::Value> fetched = co_await std::move(first);
      if (fetched) value = std::move(*fetched);
      else value = custom_source_value(*state, id, source.name, custom::data_source_kind_name(kind), snapshot);
    } else {
      value = custom_source_value(*state, id, source.name, custom::data_source_kind_name(kind), snapshot);
    }
    answer.data.emplace_back(source.name, std::move(value));
  }

  answer.view = custom::resolve_custom_screen(*entry);
  co_return answer;
}

}  // namespace

void register_custom_preview_route(server::Router& router) {
  router.add(server::http::verb::post, "/api/custom-screens/{id}/preview", post_custom_screen_preview);
}

}  // namespace kv::dock
