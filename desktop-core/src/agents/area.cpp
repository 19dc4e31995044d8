#include "agents/area.hpp"

#include "json/record.hpp"
#include "server/messages.hpp"
#include "server/source_views.hpp"

namespace kv::agents {

void register_source_views(server::SourceViews& views) {
  views.add("codex",
            [](server::AppState&, const server::SourceQuery& q) { return json::to_value(q.snapshot.codex); });
  views.add("agents", [](server::AppState& state, const server::SourceQuery&) {
    return agents_area(state).overview.get().value_or(json::Value());
  });
}

}  // namespace kv::agents
