// The stocks endpoints: the view (fetched first when the last attempt is one refresh
// period old) and the watch list.
#include <string>
#include <utility>
#include <variant>

#include "feeds/area.hpp"
#include "json/record.hpp"
#include "server/app_state.hpp"
#include "server/http.hpp"
#include "server/runtime.hpp"
#include "stocks/area.hpp"

namespace kv::stocks {
namespace {
// {"ok":true,"codes":[…],"stocks":…} after a watch list change.
struct SettingsAnswer {
  bool ok = true;
  std::vector<std::string> codes;
  json::Value stocks;
};
}  // namespace
}  // namespace kv::stocks

namespace kv::json {
template <>
struct RecordDef<kv::stocks::SettingsAnswer> {
  using R = kv::stocks::SettingsAnswer;
  static constexpr auto fields =
      std::make_tuple(required("ok", &R::ok), required("codes", &R::codes), required("stocks", &R::stocks));
};
}  // namespace kv::json

KV_JSON_WRITER(kv::stocks::SettingsAnswer);

namespace kv::stocks {
namespace {

namespace asio = boost::asio;
using server::ApiError;
using server::Answer;
using server::RequestContext;

asio::awaitable<Answer> get_stocks(RequestContext& ctx) {
  const auto codes = ctx.state->read_persisted([](const PersistentState& p) { return p.stockCodes; });
  const auto last = stocks_area(*ctx.state).cache.with([](const StocksCache& c) { return c.lastAttemptAt; });
  if (!stock_fetch_due(last, codes, feeds::now_secs())) co_return json::Value(stocks_view(*ctx.state));
  auto fetch = refresh_stocks_async(ctx.state);  // named: see the note at run_blocking
  json::Value view = co_await std::move(fetch);
  co_return json::Value(view);
}

asio::awaitable<Answer> get_settings_stocks(RequestContext& ctx) {
  StockSettings settings{ctx.state->read_persisted([](const PersistentState& p) { return p.stockCodes; })};
  co_return Answer(settings);
}

asio::awaitable<Answer> put_settings_stocks(RequestContext& ctx, StockSettings body_in) {
  auto checked = validate_stock_codes(body_in.codes);
  if (!checked.ok()) co_return ApiError{400, checked.error().message};
  const std::vector<std::string> codes = std::move(checked).value();

  // Saved without a snapshot: the new quotes reach the screens through the fetch.
  auto saved = ctx.state->change<std::monostate>({.publish = false}, [&](PersistentState& draft) -> server::Done {
    draft.stockCodes = codes;
    return std::monostate{};
  });
  if (auto err = server::error_of(saved)) co_return *err;

  auto fetch = refresh_stocks_async(ctx.state);  // named: see the note at run_blocking
  json::Value view = co_await std::move(fetch);
  co_return SettingsAnswer{true, codes, std::move(view)};
}

}  // namespace

void register_routes(server::Router& router) {
  using server::http::verb;
  router.add(verb::get, "/api/stocks", get_stocks);
  router.add(verb::get, "/api/settings/stocks", get_settings_stocks);
  router.add_json<StockSettings>(verb::put, "/api/settings/stocks", put_settings_stocks);
}

}  // namespace kv::stocks
