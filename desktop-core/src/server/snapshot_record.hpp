// The snapshot record ("dock.snapshot" and GET /api/state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "storage/codex_task.hpp"
#include "storage/records.hpp"
#include "storage/system_stats.hpp"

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
  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

struct CodexCounts {
  uint64_t running = 0;
  uint64_t waitingApproval = 0;
  uint64_t doneToday = 0;
  friend bool operator==(const CodexCounts&, const CodexCounts&) = default;
};

// The members that the GET /api/state answer keeps serialised between requests take the
// form `Part<T>`: the value itself in the snapshot, its written text in the answer's frame.
template <class T>
using Whole = T;
template <class T>
using Kept = json::RawJson;

template <template <class> class Part>
struct CodexSummaryOf {
  bool available = false;
  std::string activeModel;
  CodexCounts summary;
  Part<std::vector<CodexTask>> tasks;
};
using CodexSummary = CodexSummaryOf<Whole>;

struct TopRailInfo {
  std::string timeText;
  uint64_t pendingTodos = 0;
  uint64_t runningAgents = 0;
  std::string activeApp;
  std::string statusText;
  friend bool operator==(const TopRailInfo&, const TopRailInfo&) = default;
};

struct ProfileInfo {
  std::string id = "default-work";
  std::string name = "默认工作舱";
};

// A custom screen as the snapshot shows it: its resolved template and one value per data
// source, in the package's order.
template <template <class> class Part>
struct CustomScreenViewOf {
  Part<json::Value> templateTree;
  json::Entries<Part<json::Value>> data;
};
using CustomScreenView = CustomScreenViewOf<Whole>;

// One record, one field table, for both forms of the snapshot.
template <template <class> class Part>
struct DockSnapshotOf {
  uint32_t version = 1;
  uint64_t revision = 0;
  int64_t updatedAt = 0;
  ConnectionInfo connection;
  Part<LayoutConfig> layout;
  Part<std::vector<Screen>> screens;
  Part<ProfileInfo> profile;
  Part<std::vector<TodoItem>> todos;
  CodexSummaryOf<Part> codex;
  Part<DeckState> deck;
  TopRailInfo topRail;
  SystemStats system;
  Part<json::Entries<CustomScreenView>> customScreens;  // ascending by id
  Part<OverheadConfig> overhead;
};
using DockSnapshot = DockSnapshotOf<Whole>;
// The GET /api/state answer made of the kept parts' text and the values of the request.
using StateAnswerFrame = DockSnapshotOf<Kept>;
// The "customScreens" member of the answer, made of the kept texts of the templates and of
// the sources' values.
using KeptCustomScreens = json::Entries<CustomScreenViewOf<Kept>>;

// The compact text of the snapshot.
std::string dock_snapshot_json(const DockSnapshot& s);
// The compact text of the answer; `reserve` bytes are set aside first.
std::string state_answer_json(const StateAnswerFrame& f, size_t reserve);
// The compact text of the custom screens from their kept parts.
std::string kept_custom_screens_json(const KeptCustomScreens& screens, size_t reserve);

}  // namespace kv::server

KV_JSON_DECLARE_WRITER(kv::server::ConnectionInfo);
KV_JSON_DECLARE_WRITER(kv::server::CodexCounts);
// The snapshot's "codex" object (also the value of a "codex" data source).
KV_JSON_DECLARE_WRITER(kv::server::CodexSummary);
KV_JSON_DECLARE_WRITER(kv::server::TopRailInfo);
KV_JSON_DECLARE_WRITER(kv::server::ProfileInfo);
KV_JSON_DECLARE_WRITER(kv::server::CustomScreenView);
KV_JSON_DECLARE_WRITER(kv::server::CustomScreenViewOf<kv::server::Kept>);
KV_JSON_DECLARE_WRITER(kv::server::DockSnapshot);
KV_JSON_DECLARE_WRITER(kv::server::CodexSummaryOf<kv::server::Kept>);
KV_JSON_DECLARE_WRITER(kv::server::StateAnswerFrame);
