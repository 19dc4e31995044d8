// Views of areas that are not part of this build yet: their empty forms.
#include "server/app_state.hpp"
#include "server/area_views.hpp"

namespace kv::server {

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

json::Value weather_view(AppState& state) { return cache_view(state.weather); }
json::Value stocks_view(AppState& state) { return cache_view(state.stocks); }
json::Value news_view(AppState& state) { return cache_view(state.news); }
json::Value world_time_view(const WorldTimeConfig&, int64_t, int32_t) { return json::Value(); }

}  // namespace kv::server
