// The news endpoints: the view (fetched first when the last attempt is 600 seconds old), a
// manual refresh and the news settings.
#include <string>
#include <utility>
#include <variant>

#include "feeds/outside.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "news/area.hpp"
#include "news/settings.hpp"
#include "server/app_state.hpp"
#include "server/http.hpp"

namespace kv::news {
namespace {

namespace asio = boost::asio;
using server::ApiError;
using server::HttpResponse;
using server::RequestContext;

HttpResponse value_response(const json::Value& v) { return server::json_response(json::to_string(v)); }

asio::awaitable<json::Value> refresh_on_pool(std::shared_ptr<server::AppState> state) {
  server::AppState* shared = state.get();
  auto job = [shared] { return refresh_news(*shared); };
  co_return co_await server::run_blocking(*shared->runtime, std::move(job));
}

asio::awaitable<HttpResponse> get_news(RequestContext& ctx) {
  const auto last = news_area(*ctx.state).feed.with([](const NewsFeedState& f) { return f.lastAttemptAt; });
  if (!news_fetch_due(last, feeds::now_secs())) co_return value_response(news_view(*ctx.state));
  json::Value view = co_await refresh_on_pool(ctx.state);
  co_return value_response(view);
}

asio::awaitable<HttpResponse> post_news_refresh(RequestContext& ctx) {
  json::Value view = co_await refresh_on_pool(ctx.state);
  co_return value_response(json::make_object({{"ok", json::Value(true)}, {"news", std::move(view)}}));
}

asio::awaitable<HttpResponse> get_settings_news(RequestContext& ctx) {
  co_return server::record_response(ctx.state->read_persisted([](const PersistentState& p) { return p.newsConfig; }));
}

asio::awaitable<HttpResponse> put_settings_news(RequestContext& ctx) {
  // A whole record: keys missing from the body take the defaults, not the stored values.
  auto body = server::read_json_body<NewsConfig>(ctx);
  if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
  auto checked = validate_news_settings(std::get<NewsConfig>(std::move(body)));
  if (!checked.ok()) co_return server::api_error_response(ApiError{400, checked.error().message});
  const NewsConfig config = std::move(checked).value();

  // Saved without a snapshot: the new headlines reach the screens through the fetch.
  auto saved = ctx.state->change<std::monostate>({.publish = false}, [&](PersistentState& draft) -> server::Done {
    draft.newsConfig = config;
    return std::monostate{};
  });
  if (auto err = server::error_of(saved)) co_return server::api_error_response(*err);
  news_area(*ctx.state).feed.set(NewsFeedState{});

  json::Value view = co_await refresh_on_pool(ctx.state);
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  w.key("config");
  json::write(w, config);
  w.key("news");
  w.value(view);
  w.end_object();
  co_return server::json_response(std::move(out));
}

}  // namespace

void register_routes(server::Router& router) {
  using server::http::verb;
  router.add(verb::get, "/api/news", get_news);
  router.add(verb::post, "/api/news/refresh", post_news_refresh);
  router.add(verb::get, "/api/settings/news", get_settings_news);
  router.add(verb::put, "/api/settings/news", put_settings_news);
}

}  // namespace kv::news
