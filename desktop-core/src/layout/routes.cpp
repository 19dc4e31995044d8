// GET/PUT /api/layout and GET/PUT /api/screens.
#include "json/write.hpp"
#include "custom/area.hpp"
#include "layout/layout.hpp"
#include "layout/screens.hpp"
#include "server/app_state.hpp"
#include "server/http.hpp"
#include "layout/area.hpp"

namespace kv::layout {
namespace {

using server::ApiError;
using server::HttpResponse;
using server::RequestContext;

HttpResponse layout_response(const LayoutConfig& layout) {
  std::string out;
  json::Writer w(out);
  write_layout_config(w, layout);
  return server::json_response(std::move(out));
}

HttpResponse screens_response(const std::vector<Screen>& screens) {
  std::string out;
  json::Writer w(out);
  write_screen(w, screens);
  return server::json_response(std::move(out));
}

boost::asio::awaitable<HttpResponse> get_layout(RequestContext& ctx) {
  co_return layout_response(ctx.state->persisted().layout);
}

boost::asio::awaitable<HttpResponse> put_layout(RequestContext& ctx) {
  // A whole record: keys missing from the body take their defaults, not the stored values.
  auto body = server::read_json_body<LayoutConfig>(ctx);
  if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
  const LayoutConfig layout = std::get<LayoutConfig>(body);
  if (auto message = validate_layout(layout)) co_return server::api_error_response(ApiError{400, *message});
  server::AppState& state = *ctx.state;
  auto err = server::error_of(state.change<std::monostate>(
      {}, [&](PersistentState& draft) { return server::done_unless(commit_layout(state, draft, layout)); }));
  if (err) co_return server::api_error_response(*err);
  co_return layout_response(layout);
}

boost::asio::awaitable<HttpResponse> get_screens(RequestContext& ctx) {
  co_return screens_response(ctx.state->persisted().screens);
}

boost::asio::awaitable<HttpResponse> put_screens(RequestContext& ctx) {
  auto body = server::read_json_body<std::vector<Screen>>(ctx);
  if (auto* refused = std::get_if<HttpResponse>(&body)) co_return std::move(*refused);
  std::vector<Screen> screens = std::get<std::vector<Screen>>(std::move(body));
  fill_status_widgets(screens);
  server::AppState& state = *ctx.state;
  // Taken before the state locks: the registry's lock is never held inside them here.
  const std::set<std::string> installed = installed_custom_ids(state);
  auto err = server::error_of(state.change<std::monostate>({}, [&](PersistentState& draft) -> server::Done {
    if (auto message = validate_screens(screens, draft.layout, draft.deck.pages.size(), installed))
      return ApiError{400, std::move(*message)};
    draft.screens = screens;
    return std::monostate{};
  }));
  if (err) co_return server::api_error_response(*err);
  // Wakes the custom-screen data poller so that it takes up the new list.
  custom::custom_area(state).screensChanged.send();
  co_return screens_response(screens);
}

}  // namespace
}  // namespace kv::layout

namespace kv::layout {

void register_routes(server::Router& router) {
  router.add(server::http::verb::get, "/api/layout", get_layout);
  router.add(server::http::verb::put, "/api/layout", put_layout);
  router.add(server::http::verb::get, "/api/screens", get_screens);
  router.add(server::http::verb::put, "/api/screens", put_screens);
}

}  // namespace kv::layout
