// The snapshot record ("dock.snapshot" and GET /api/state) and its writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "storage/codex_task.hpp"
#include "storage/records.hpp"
#include "storage/system_stats.hpp"

namespace kv::json {
class Writer;
}

namespace kv::server {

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

void write_dock_snapshot(json::Writer& w, const DockSnapshot& s);
// The snapshot's "codex" object (also the value of a "codex" data source).
void write_codex_summary(json::Writer& w, const CodexSummary& c);
std::string dock_snapshot_json(const DockSnapshot& s);

}  // namespace kv::server
