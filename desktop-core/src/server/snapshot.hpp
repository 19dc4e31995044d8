// The revision counter and the snapshot: build, serialise once, publish.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/codex_task.hpp"
#include "json/value.hpp"
#include "storage/records.hpp"
#include "system/stats.hpp"

namespace kv::json {
class Writer;
}

namespace kv::server {

class AppState;
struct LiveState;

struct ConnectionInfo {
  std::string serverName;
  std::vector<std::string> lanUrls;
  uint64_t pairedCount = 0;
  uint64_t glassesOnline = 0;
  std::optional<std::string> relayUrl;
  bool relayConnected = false;
  std::string activeApp;
  std::string activeAppDisplay;
};

struct CodexCounts {
  uint64_t running = 0;
  uint64_t waitingApproval = 0;
  uint64_t doneToday = 0;
};

struct CodexSummary {
  bool available = false;
  std::string activeModel;
  CodexCounts summary;
  std::vector<CodexTask> tasks;
};

struct TopRailInfo {
  std::string timeText;
  uint64_t pendingTodos = 0;
  uint64_t runningAgents = 0;
  std::string activeApp;
  std::string statusText;
};

struct DockSnapshot {
  uint32_t version = 1;
  uint64_t revision = 0;
  int64_t updatedAt = 0;
  ConnectionInfo connection;
  LayoutConfig layout;
  std::vector<Screen> screens;
  std::string profileId = "default-work";
  std::string profileName = "默认工作舱";
  std::vector<TodoItem> todos;
  CodexSummary codex;
  DeckState deck;
  TopRailInfo topRail;
  SystemStats system;
  std::vector<std::pair<std::string, json::Value>> customScreens;  // ascending by id
  OverheadConfig overhead;
};

// Builds the snapshot from a state copy and the locked live state (revision unchanged).
DockSnapshot build_dock_snapshot(AppState& state, const LiveState& live);
// Takes the LiveState lock and builds without touching the revision.
DockSnapshot lock_and_build_snapshot(AppState& state);
// Raises the revision, stamps updatedAt, builds and sends "dock.snapshot" once. The
// caller holds the LiveState lock.
void broadcast_snapshot(AppState& state, LiveState& live);

void write_dock_snapshot(json::Writer& w, const DockSnapshot& s);
// The snapshot's "codex" object (also the value of a "codex" data source).
void write_codex_summary(json::Writer& w, const CodexSummary& c);
std::string dock_snapshot_json(const DockSnapshot& s);

// ["ws://{lan address}:{port}/ws/glasses"], 127.0.0.1 when no address can be learned.
std::vector<std::string> local_lan_address(uint16_t port);
std::string app_icon_version(AppState& state);

// Counts of running, waiting and done-today tasks; today is the local date of now_ms.
CodexCounts count_codex_tasks(const std::vector<CodexTask>& tasks, int64_t now_ms);

// One data-source value of a placed custom screen.
json::Value custom_source_value(AppState& state, const std::string& package_id, const std::string& source_id,
                                std::string_view source_type, const DockSnapshot& snapshot);
json::Value retro_clock_view(const RetroClockConfig& config);

}  // namespace kv::server
