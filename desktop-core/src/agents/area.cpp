#include "agents/area.hpp"

#include "agents/agents_status.hpp"
#include "base/clock.hpp"
#include "json/record.hpp"
#include "server/messages.hpp"
#include "server/source_views.hpp"

namespace kv::agents {

namespace {

// A package preview shows the agents' status read now.
boost::asio::awaitable<std::optional<json::Value>> preview_agents(std::shared_ptr<server::AppState> state) {
  auto status = agents_status_json(std::move(state));
  json::Value value = co_await std::move(status);
  co_return value;
}

}  // namespace

void register_source_views(server::SourceViews& views) {
  // The snapshot's "codex" member: the live record's tasks and model, whether the CLI was
  // found at start, and the count of the tasks done today, which moves with the local date.
  // Every local date begins at a whole minute (every zone's offset is whole minutes), so
  // the value holds until the next one.
  views.add({.type = "codex", .place = 3, .view = [](server::AppState&, const server::SourceQuery& q) {
                 return server::SourceValue(json::to_value(q.snapshot().codex), next_step_after(q.now, 60'000));
               }});
  views.add({.type = "agents",
             .place = 5,
             .view = [](server::AppState& state, const server::SourceQuery&) {
               return agents_area(state).overview.get().value_or(json::Value());
             },
             .stamp = [](const server::AppState& state) { return agents_area(state).overview.version(); },
             .preview = preview_agents});
}

}  // namespace kv::agents
