#include "dock/snapshot.hpp"

#include <algorithm>
#include <cstdio>

#include "agents/area.hpp"
#include "base/clock.hpp"
#include "base/localtime.hpp"
#include "custom/area.hpp"
#include "custom/entries.hpp"
#include "custom/view.hpp"
#include "deck/area.hpp"
#include "server/app_state.hpp"
#include "server/lan_address.hpp"
#include "server/messages.hpp"
#include "server/source_views.hpp"
#include "system/area.hpp"

namespace kv::dock {

using server::AppState;
using server::LiveState;
using server::CodexCounts;
using server::DockSnapshot;


namespace {

struct LocalDate {
  int y, m, d;
  bool operator==(const LocalDate&) const = default;
};

LocalDate date_of(int64_t ms) {
  LocalDateTime t = local_time(ms);
  return {t.year, t.month, t.day};
}

}  // namespace

CodexCounts count_codex_tasks(const std::vector<CodexTask>& tasks, int64_t now) {
  CodexCounts c;
  const LocalDate today = date_of(now);
  for (const auto& t : tasks) {
    switch (t.status) {
      case CodexTaskStatus::running: ++c.running; break;
      case CodexTaskStatus::waiting_approval: ++c.waitingApproval; break;
      case CodexTaskStatus::done:
        // Instants outside what the calendar functions can represent never count as today.
        if (t.updatedAt > -62135596800000LL && t.updatedAt < 253402300799000LL && date_of(t.updatedAt) == today)
          ++c.doneToday;
        break;
      default: break;
    }
  }
  return c;
}

DockSnapshot build_dock_snapshot(AppState& state, const LiveState& live) {
  DockSnapshot s;
  PersistentState copy = state.persisted();
  s.deck = std::move(copy.deck);
  s.deck.iconVersion = deck::app_icon_version(state);
  s.todos = std::move(copy.todos);

  const int64_t now = now_ms();
  const LocalDateTime local = local_time(now);
  const CodexCounts counts = count_codex_tasks(live.tasks, now);

  s.connection.serverName = state.options.serverName;
  s.connection.lanUrls = server::local_lan_address(state.options.port);
  s.connection.pairedCount = copy.devices.size();
  s.connection.glassesOnline = live.connections.size() + live.glassesPresence.size();
  s.connection.relayUrl = state.options.relayUrl;
  s.connection.relayConnected = !live.relayPresence.empty();
  s.connection.activeApp = live.activeApp;
  s.connection.activeAppDisplay = live.activeAppDisplay;

  s.layout = copy.layout;
  s.screens = std::move(copy.screens);

  char hm[8];
  std::snprintf(hm, sizeof hm, "%02d:%02d", local.hour, local.minute);
  s.topRail.timeText = hm;
  s.topRail.pendingTodos =
      static_cast<uint64_t>(std::count_if(s.todos.begin(), s.todos.end(), [](const TodoItem& t) { return !t.done; }));
  s.topRail.runningAgents = counts.running;
  s.topRail.activeApp = live.activeAppDisplay;
  s.topRail.statusText = "LAN · READY";

  s.codex.available = agents::agents_area(state).codexAvailable;
  s.codex.activeModel = live.activeModel;
  s.codex.tasks = live.tasks;
  s.codex.summary = counts;

  s.system = system::system_area(state).stats.get();
  s.overhead = copy.overhead;
  s.revision = live.revision;
  s.updatedAt = live.updatedAt;
  s.version = 1;

  const std::set<std::string> ids = custom::placed_custom_ids(s.screens);

  std::vector<custom::CustomScreenListEntry> entries;
  custom::custom_area(state).screens.with([&](const custom::CustomScreenStore& store) {
    for (const auto& id : ids) {
      auto it = store.packages.find(id);
      if (it != store.packages.end()) entries.push_back(custom::custom_screen_list_entry(id, it->second));
    }
  });
  for (const auto& e : entries) {
    json::Object data;
    for (const auto& src : e.sources)
      data.emplace_back(src.id, custom_source_value(state, e.id, src.id, src.type, s));
    json::Object view;
    view.emplace_back("template", custom::resolve_custom_screen(e));
    view.emplace_back("data", json::Value(std::move(data)));
    s.customScreens.emplace_back(e.id, json::Value(std::move(view)));
  }
  return s;
}

DockSnapshot lock_and_build_snapshot(AppState& state) {
  return state.read_live([&](const LiveState& live) { return build_dock_snapshot(state, live); });
}

json::Value custom_source_value(AppState& state, const std::string& package_id, const std::string& source_id,
                                std::string_view type, const DockSnapshot& snapshot) {
  if (!state.sourceViews) return json::Value();
  return state.sourceViews->value(state, type, server::SourceQuery{package_id, source_id, snapshot});
}

std::string snapshot_frame_text(AppState& state, const LiveState& live) {
  return server::snapshot_message_json(build_dock_snapshot(state, live));
}

}  // namespace kv::dock
