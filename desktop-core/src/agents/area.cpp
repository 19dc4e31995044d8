#include "agents/area.hpp"

#include "base/clock.hpp"
#include "json/record.hpp"
#include "server/messages.hpp"
#include "server/source_views.hpp"

namespace kv::agents {

void register_source_views(server::SourceViews& views) {
  // The snapshot's "codex" member: the live record's tasks and model, whether the CLI was
  // found at start, and the count of the tasks done today, which moves with the local date.
  // Every local date begins at a whole minute (every zone's offset is whole minutes), so
  // the value holds until the next one.
  views.add("codex", [](server::AppState&, const server::SourceQuery& q) {
    return server::SourceValue(json::to_value(q.snapshot().codex), next_step_after(q.now, 60'000));
  });
  views.add(
      "agents",
      [](server::AppState& state, const server::SourceQuery&) {
        return agents_area(state).overview.get().value_or(json::Value());
      },
      [](const server::AppState& state) { return agents_area(state).overview.version(); });
}

}  // namespace kv::agents
