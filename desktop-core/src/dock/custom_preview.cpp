// POST /api/custom-screens/{id}/preview: what an installed package would show right now,
// each of its sources gathered on the spot: an http source fetched, a type with a preview
// (server::SourceKind) as its area gathers it, any other as the screens show it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "custom/area.hpp"
#include "dock/routes.hpp"
#include "dock/snapshot.hpp"
#include "json/record.hpp"
#include "server/app_state.hpp"
#include "server/http.hpp"
#include "server/runtime.hpp"
#include "server/source_views.hpp"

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
    const server::SourceViews::Entry* kind = state->sourceViews->find(source.type);
    if (source.is_http()) {
      auto get = custom::http_get_checked(state, id, source.name, source);
      Result<json::Value> fetched = co_await std::move(get);
      if (fetched.ok()) value = std::move(fetched).value();
      else answer.errors.push_back(source.name + "：" + fetched.error().message);
    } else if (kind != nullptr && kind->preview) {
      auto gather = kind->preview(state);
      std::optional<json::Value> gathered = co_await std::move(gather);
      if (gathered) value = std::move(*gathered);
      else value = custom_source_value(*state, id, source.name, source.type, snapshot);
    } else {
      value = custom_source_value(*state, id, source.name, source.type, snapshot);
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
