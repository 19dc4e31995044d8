// GET/PUT /api/layout and GET/PUT /api/screens.
#include "custom/area.hpp"
#include "layout/layout.hpp"
#include "layout/screens.hpp"
#include "server/app_state.hpp"
#include "server/http.hpp"
#include "layout/area.hpp"
#include "server/source_data.hpp"

namespace kv::layout {
namespace {

using server::Answer;
using server::ApiError;
using server::RequestContext;

boost::asio::awaitable<Answer> get_layout(RequestContext& ctx) { co_return ctx.state->persisted().layout; }

// A whole record: keys missing from the body take their defaults, not the stored values.
boost::asio::awaitable<Answer> put_layout(RequestContext& ctx, LayoutConfig layout) {
  if (auto message = validate_layout(layout)) co_return ApiError{400, *message};
  server::AppState& state = *ctx.state;
  auto err = server::error_of(state.change<std::monostate>(
      {}, [&](PersistentState& draft) { return server::done_unless(commit_layout(state, draft, layout)); }));
  if (err) co_return *err;
  co_return layout;
}

boost::asio::awaitable<Answer> get_screens(RequestContext& ctx) { co_return ctx.state->persisted().screens; }

boost::asio::awaitable<Answer> put_screens(RequestContext& ctx, std::vector<Screen> screens) {
  fill_status_widgets(screens);
  server::AppState& state = *ctx.state;
  // Taken before the state locks: the registry's lock is never held inside them here.
  const std::set<std::string> installed = custom::installed_custom_ids(state);
  auto err = server::error_of(state.change<std::monostate>({}, [&](PersistentState& draft) -> server::Done {
    if (auto message = validate_screens(screens, draft.layout, draft.deck.pages.size(), installed))
      return ApiError{400, std::move(*message)};
    draft.screens = screens;
    return std::monostate{};
  }));
  if (err) co_return *err;
  // Wakes the custom-screen data poller so that it takes up the new list.
  state.sourceFeeds->screensChanged.send();
  co_return screens;
}

}  // namespace
}  // namespace kv::layout

namespace kv::layout {

void register_routes(server::Router& router) {
  router.add(server::http::verb::get, "/api/layout", get_layout);
  router.add_json<LayoutConfig>(server::http::verb::put, "/api/layout", put_layout);
  router.add(server::http::verb::get, "/api/screens", get_screens);
  router.add_json<std::vector<Screen>>(server::http::verb::put, "/api/screens", put_screens);
}

}  // namespace kv::layout
