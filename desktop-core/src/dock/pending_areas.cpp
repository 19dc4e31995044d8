#include "dock/pending_areas.hpp"

#include "server/app_state.hpp"
#include "server/source_views.hpp"

namespace kv::dock {

namespace {

json::Value cache_view(const Locked<FetchCache>& cache) {
  return cache.with([](const FetchCache& c) {
    json::Object o;
    o.emplace_back("ok", json::Value(c.value.has_value()));
    o.emplace_back("data", c.value.value_or(json::Value()));
    o.emplace_back("error", c.error ? json::Value(*c.error) : json::Value());
    return json::Value(std::move(o));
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
