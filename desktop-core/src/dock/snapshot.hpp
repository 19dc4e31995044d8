// The snapshot: built from a copy of the persisted state, the locked live state and each
// area's state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "server/snapshot_record.hpp"

namespace kv::server {
class AppState;
struct LiveState;
}  // namespace kv::server

namespace kv::dock {

// Builds the snapshot from a state copy and the locked live state (revision unchanged).
server::DockSnapshot build_dock_snapshot(server::AppState& state, const server::LiveState& live);
// Takes the LiveState lock and builds without touching the revision.
server::DockSnapshot lock_and_build_snapshot(server::AppState& state);
// The "dock.snapshot" frame of the state; the caller holds the LiveState lock.
std::string snapshot_frame_text(server::AppState& state, const server::LiveState& live);

// Counts of running, waiting and done-today tasks; today is the local date of now_ms.
server::CodexCounts count_codex_tasks(const std::vector<CodexTask>& tasks, int64_t now_ms);

// One data-source value of a placed custom screen (null for a type no area shows).
json::Value custom_source_value(server::AppState& state, const std::string& package_id, const std::string& source_id,
                                std::string_view source_type, const server::DockSnapshot& snapshot);

}  // namespace kv::dock
