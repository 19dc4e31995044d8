// The "system" data source: the snapshot's sample.
#include "server/source_views.hpp"
#include "system/area.hpp"

namespace kv::system {

void register_source_views(server::SourceViews& views) {
  // The snapshot's sample, whose holder the stamp covers.
  views.add({.type = "system",
             .place = 1,
             .view = [](server::AppState&, const server::SourceQuery& q) { return json::to_value(q.snapshot().system); },
             .stamp = [](const server::AppState& state) { return system_area(state).stats.version(); }});
}

}  // namespace kv::system
