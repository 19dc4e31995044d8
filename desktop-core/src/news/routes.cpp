// The news endpoints: the view (fetched first when the last attempt is 600 seconds old), a
// manual refresh and the news settings.
#include <string>
#include <utility>
#include <variant>

#include "feeds/area.hpp"
#include "json/record.hpp"
#include "news/area.hpp"
#include "news/settings.hpp"
#include "server/app_state.hpp"
#include "server/http.hpp"
#include "server/runtime.hpp"

namespace kv::news {
namespace {
// {"ok":true,"news":…} after a refresh, and with the saved settings after a change.
struct RefreshAnswer {
  bool ok = true;
  json::Value news;
};
struct SettingsAnswer {
  bool ok = true;
  NewsConfig config;
  json::Value news;
};
}  // namespace
}  // namespace kv::news

namespace kv::json {
template <>
struct RecordDef<kv::news::RefreshAnswer> {
  using R = kv::news::RefreshAnswer;
  static constexpr auto fields = std::make_tuple(required("ok", &R::ok), required("news", &R::news));
};
template <>
struct RecordDef<kv::news::SettingsAnswer> {
  using R = kv::news::SettingsAnswer;
  static constexpr auto fields =
      std::make_tuple(required("ok", &R::ok), required("config", &R::config), required("news", &R::news));
};
}  // namespace kv::json

KV_JSON_WRITER(kv::news::RefreshAnswer);
KV_JSON_WRITER(kv::news::SettingsAnswer);

namespace kv::news {
namespace {

namespace asio = boost::asio;
using server::ApiError;
using server::Answer;
using server::RequestContext;

asio::awaitable<Answer> get_news(RequestContext& ctx) {
  const auto last = news_area(*ctx.state).feed.with([](const NewsFeedState& f) { return f.lastAttemptAt; });
  if (!news_fetch_due(last, feeds::now_secs())) co_return json::Value(news_view(*ctx.state));
  auto fetch = refresh_news_async(ctx.state);  // named: see the note at run_blocking
  json::Value view = co_await std::move(fetch);
  co_return json::Value(view);
}

asio::awaitable<Answer> post_news_refresh(RequestContext& ctx) {
  auto fetch = refresh_news_async(ctx.state);  // named: see the note at run_blocking
  json::Value view = co_await std::move(fetch);
  co_return RefreshAnswer{true, std::move(view)};
}

asio::awaitable<Answer> get_settings_news(RequestContext& ctx) {
  co_return Answer(ctx.state->read_persisted([](const PersistentState& p) { return p.newsConfig; }));
}

asio::awaitable<Answer> put_settings_news(RequestContext& ctx, NewsConfig body_in) {
  // A whole record: keys missing from the body take the defaults, not the stored values.
  auto checked = validate_news_settings(std::move(body_in));
  if (!checked.ok()) co_return ApiError{400, checked.error().message};
  const NewsConfig config = std::move(checked).value();

  // Saved without a snapshot: the new headlines reach the screens through the fetch.
  auto saved = ctx.state->change<std::monostate>({.publish = false}, [&](PersistentState& draft) -> server::Done {
    draft.newsConfig = config;
    return std::monostate{};
  });
  if (auto err = server::error_of(saved)) co_return *err;
  news_area(*ctx.state).feed.set(NewsFeedState{});

  auto fetch = refresh_news_async(ctx.state);  // named: see the note at run_blocking
  json::Value view = co_await std::move(fetch);
  co_return SettingsAnswer{true, config, std::move(view)};
}

}  // namespace

void register_routes(server::Router& router) {
  using server::http::verb;
  router.add(verb::get, "/api/news", get_news);
  router.add(verb::post, "/api/news/refresh", post_news_refresh);
  router.add(verb::get, "/api/settings/news", get_settings_news);
  router.add_json<NewsConfig>(verb::put, "/api/settings/news", put_settings_news);
}

}  // namespace kv::news
