#include "dock/snapshot.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "agents/area.hpp"
#include "base/clock.hpp"
#include "base/localtime.hpp"
#include "custom/area.hpp"
#include "custom/entries.hpp"
#include "custom/view.hpp"
#include "deck/area.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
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

constexpr const char* kStatusText = "LAN · READY";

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

namespace {

// What moves on between two changes (the clock, the system sample, the address, the
// connections and the counts), filled the same way into the whole snapshot and into the
// state answer's frame.
template <class Snapshot>
void fill_moving_parts(Snapshot& s, AppState& state, const LiveState& live, uint64_t paired_count,
                       uint64_t pending_todos, int64_t now) {
  const LocalDateTime local = local_time(now);
  const CodexCounts counts = count_codex_tasks(live.tasks, now);
  s.revision = live.revision;
  s.updatedAt = live.updatedAt;
  s.connection.serverName = state.options.serverName;
  s.connection.lanUrls = server::local_lan_address(state.options.port);
  s.connection.pairedCount = paired_count;
  s.connection.glassesOnline = live.connections.size() + live.glassesPresence.size();
  s.connection.relayUrl = state.options.relayUrl;
  s.connection.relayConnected = !live.relayPresence.empty();
  s.connection.activeApp = live.activeApp;
  s.connection.activeAppDisplay = live.activeAppDisplay;
  char hm[8];
  std::snprintf(hm, sizeof hm, "%02d:%02d", local.hour, local.minute);
  s.topRail.timeText = hm;
  s.topRail.pendingTodos = pending_todos;
  s.topRail.runningAgents = counts.running;
  s.topRail.activeApp = live.activeAppDisplay;
  s.topRail.statusText = kStatusText;
  s.codex.available = agents::agents_area(state).codexAvailable;
  s.codex.activeModel = live.activeModel;
  s.codex.summary = counts;
  s.system = system::system_area(state).stats.get();
}

}  // namespace

DockSnapshot build_dock_snapshot(AppState& state, const LiveState& live, const PersistentState& persisted,
                                 int64_t now) {
  DockSnapshot s;
  PersistentState copy = persisted;
  s.deck = std::move(copy.deck);
  s.deck.iconVersion = deck::app_icon_version(state);
  s.todos = std::move(copy.todos);
  s.layout = copy.layout;
  s.screens = std::move(copy.screens);
  s.codex.tasks = live.tasks;
  s.overhead = copy.overhead;
  s.version = 1;
  fill_moving_parts(s, state, live, copy.devices.size(),
                    static_cast<uint64_t>(std::count_if(s.todos.begin(), s.todos.end(),
                                                        [](const TodoItem& t) { return !t.done; })),
                    now);

  const std::set<std::string> ids = custom::placed_custom_ids(s.screens);

  std::vector<custom::CustomScreenListEntry> entries;
  custom::custom_area(state).screens.with([&](const custom::CustomScreenStore& store) {
    for (const auto& id : ids) {
      auto it = store.packages.find(id);
      if (it != store.packages.end()) entries.push_back(custom::custom_screen_list_entry(id, it->second));
    }
  });
  for (const auto& e : entries) {
    server::CustomScreenView view;
    view.templateTree = custom::resolve_custom_screen(e);
    for (const auto& src : e.sources)
      view.data.emplace_back(src.id, custom_source_value(state, e.id, src.id, src.type, s));
    s.customScreens.emplace_back(e.id, std::move(view));
  }
  return s;
}

DockSnapshot build_dock_snapshot(AppState& state, const LiveState& live) {
  const std::shared_ptr<const PersistentState> persisted = state.current_persisted();
  return build_dock_snapshot(state, live, *persisted, now_ms());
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

namespace {

template <class F>
std::string text_of(F&& write) {
  std::string out;
  json::Writer w(out);
  write(w);
  return out;
}

// The snapshot's parts that follow from the two records alone, serialised.
std::shared_ptr<const StateAnswerParts> make_answer_parts(std::shared_ptr<const PersistentState> persisted,
                                                          std::shared_ptr<const LiveState> live,
                                                          std::string icon_version) {
  auto p = std::make_shared<StateAnswerParts>();
  const PersistentState& ps = *persisted;
  p->customPlaced = std::any_of(ps.screens.begin(), ps.screens.end(), [](const Screen& sc) {
    return sc.kind == ScreenKind::Custom && sc.customId;
  });
  if (!p->customPlaced) {
    const DockSnapshot defaults;
    p->pairedCount = ps.devices.size();
    p->pendingTodos =
        static_cast<uint64_t>(std::count_if(ps.todos.begin(), ps.todos.end(), [](const TodoItem& t) { return !t.done; }));
    p->layout = text_of([&](json::Writer& w) { json::write(w, ps.layout); });
    p->screens = text_of([&](json::Writer& w) { json::write(w, ps.screens); });
    p->profile = text_of([&](json::Writer& w) { json::write(w, defaults.profile); });
    p->todos = text_of([&](json::Writer& w) { json::write(w, ps.todos); });
    p->tasks = text_of([&](json::Writer& w) { json::write(w, live->tasks); });
    DeckState deck = ps.deck;
    deck.iconVersion = icon_version;
    p->deck = text_of([&](json::Writer& w) { json::write(w, deck); });
    p->overhead = text_of([&](json::Writer& w) { json::write(w, ps.overhead); });
  }
  p->persisted = std::move(persisted);
  p->live = std::move(live);
  p->iconVersion = std::move(icon_version);
  return p;
}

}  // namespace

std::string state_answer_text(AppState& state, int64_t now) {
  const std::shared_ptr<const LiveState> live = state.current_live();
  const std::shared_ptr<const PersistentState> persisted = state.current_persisted();
  std::string icon_version = deck::app_icon_version(state);

  StateAnswerCache& cache = state.area<StateAnswerCache>();
  std::shared_ptr<const StateAnswerParts> parts;
  {
    std::shared_lock lock(cache.m);
    parts = cache.parts;
  }
  if (!parts || parts->persisted != persisted || parts->live != live || parts->iconVersion != icon_version) {
    parts = make_answer_parts(persisted, live, std::move(icon_version));
    std::lock_guard lock(cache.m);
    cache.parts = parts;
  }
  // The custom screens' sources look at the whole snapshot: such a state is built whole.
  if (parts->customPlaced) return server::dock_snapshot_json(build_dock_snapshot(state, *live, *persisted, now));

  server::StateAnswerFrame f;
  fill_moving_parts(f, state, *live, parts->pairedCount, parts->pendingTodos, now);
  f.layout = {parts->layout};
  f.screens = {parts->screens};
  f.profile = {parts->profile};
  f.todos = {parts->todos};
  f.codex.tasks = {parts->tasks};
  f.deck = {parts->deck};
  f.overhead = {parts->overhead};
  return server::state_answer_json(f, parts->layout.size() + parts->screens.size() + parts->todos.size() +
                                          parts->tasks.size() + parts->deck.size() + parts->overhead.size() + 2048);
}

}  // namespace kv::dock
