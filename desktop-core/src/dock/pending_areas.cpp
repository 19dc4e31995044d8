#include "dock/pending_areas.hpp"

#include "json/record.hpp"
#include "server/app_state.hpp"
#include "server/source_views.hpp"

namespace kv::dock {
namespace {
// A fetch cache as a data source shows it: the value (null while there is none) and the
// last failure.
struct CacheView {
  bool ok = false;
  json::Value data;
  std::optional<std::string> error;
};
}  // namespace
}  // namespace kv::dock

namespace kv::json {
template <>
struct RecordDef<kv::dock::CacheView> {
  using V = kv::dock::CacheView;
  static constexpr auto fields =
      std::make_tuple(required("ok", &V::ok), required("data", &V::data), required("error", &V::error));
};
}  // namespace kv::json

KV_JSON_WRITER(kv::dock::CacheView);

namespace kv::dock {

namespace {

json::Value cache_view(const Locked<FetchCache>& cache) {
  return cache.with([](const FetchCache& c) {
    return json::to_value(CacheView{c.value.has_value(), c.value.value_or(json::Value()), c.error});
  });
}

}  // namespace

void register_pending_views(server::SourceViews& views) {
  views.add("weather", [](server::AppState& s, const server::SourceQuery&) { return cache_view(s.area<PendingAreas>().weather); });
  views.add("stocks", [](server::AppState& s, const server::SourceQuery&) { return cache_view(s.area<PendingAreas>().stocks); });
  views.add("news", [](server::AppState& s, const server::SourceQuery&) { return cache_view(s.area<PendingAreas>().news); });
  views.add("world_time", [](server::AppState&, const server::SourceQuery&) { return json::Value(); });
}

}  // namespace kv::dock
