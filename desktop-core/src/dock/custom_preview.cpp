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
#include "news/area.hpp"
#include "server/app_state.hpp"
#include "server/http.hpp"
#include "server/runtime.hpp"
#include "stocks/area.hpp"
#include "weather/area.hpp"

namespace kv::dock {
namespace {

using server::Answer;
using server::RequestContext;

// The weather, quotes and news that nothing fetched yet are fetched now (and stored and
// published as their loops do); what is held is shown as the screens show it.
boost::asio::awaitable<std::optional<json::Value>> first_fetch(std::shared_ptr<server::AppState> state,
                                                               custom::DataSourceKind kind) {
  server::AppState* s = state.get();
  switch (kind) {
    case custom::DataSourceKind::Weather:
      if (weather::weather_feed(*s).cache.with([](const weather::WeatherCache& c) { return c.report.has_value(); }))
        co_return std::nullopt;
      co_return co_await weather::fetch_weather_async(state);
    case custom::DataSourceKind::Stocks: {
      if (!stocks::stocks_area(*s).cache.with([](const stocks::StocksCache& c) { return c.quotes.empty(); }))
        co_return std::nullopt;
      auto job = [s] { return stocks::refresh_stocks(*s); };
      co_return co_await server::run_blocking(*s->runtime, std::move(job));
    }
    case custom::DataSourceKind::News: {
      if (!news::news_area(*s).feed.with([](const news::NewsFeedState& f) { return f.items.empty(); }))
        co_return std::nullopt;
      auto job = [s] { return news::refresh_news(*s); };
      co_return co_await server::run_blocking(*s->runtime, std::move(job));
    }
    default:
      co_return std::nullopt;
  }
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
  json::Object data;
  json::Array errors;
  // One source after another, in the package's order.
  for (const custom::DataSource& source : entry->package->sources) {
    json::Value value;
    switch (source.kind) {
      case custom::DataSourceKind::Http: {
        auto fetched = co_await custom::http_get_checked(state, id, source.name, source);
        if (fetched.ok()) value = std::move(fetched).value();
        else errors.emplace_back(source.name + "：" + fetched.error().message);
        break;
      }
      case custom::DataSourceKind::Agents:
        value = co_await agents::agents_status_json(state);
        break;
      case custom::DataSourceKind::Weather:
      case custom::DataSourceKind::Stocks:
      case custom::DataSourceKind::News:
        if (auto fetched = co_await first_fetch(state, source.kind)) {
          value = std::move(*fetched);
          break;
        }
        value = custom_source_value(*state, id, source.name, custom::data_source_kind_name(source.kind), snapshot);
        break;
      default:
        value = custom_source_value(*state, id, source.name, custom::data_source_kind_name(source.kind), snapshot);
        break;
    }
    data.emplace_back(source.name, std::move(value));
  }

  json::Object answer;
  answer.emplace_back("template", custom::resolve_custom_screen(*entry));
  answer.emplace_back("data", json::Value(std::move(data)));
  answer.emplace_back("errors", json::Value(std::move(errors)));
  co_return json::Value(std::move(answer));
}

}  // namespace

void register_custom_preview_route(server::Router& router) {
  router.add(server::http::verb::post, "/api/custom-screens/{id}/preview", post_custom_screen_preview);
}

}  // namespace kv::dock
