#include "custom/area.hpp"

#include "server/source_views.hpp"

namespace kv::custom {

void register_source_views(server::SourceViews& views) {
  views.add("clock", [](server::AppState&, const server::SourceQuery&) { return json::Value(); });
  views.add(
      "http",
      [](server::AppState& state, const server::SourceQuery& q) {
        return custom_area(state).data.with([&](const CustomDataMap& m) {
          auto it = m.find({q.packageId, q.sourceId});
          return it == m.end() ? json::Value() : it->second;
        });
      },
      [](const server::AppState& state) { return custom_area(state).data.version(); });
}

}  // namespace kv::custom
