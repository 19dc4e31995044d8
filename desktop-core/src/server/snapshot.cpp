/*
 * Gathers the persisted state, the live state, system readings and custom screens into one
 * DockSnapshot value, then writes that value as JSON. Building and writing are separate steps:
 * build_dock_snapshot does the reading and deriving, and the write functions only walk the
 * finished value. A change goes out through broadcast_snapshot, which raises the revision before
 * it builds, while lock_and_build_snapshot takes the same picture without changing anything. Both
 * hand the builder a LiveState they already have access to, so the builder itself never asks for
 * one.
 */
#include "server/snapshot.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <iostream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/clock.hpp"
#include "base/localtime.hpp"
#include "custom/view.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "server/app_state.hpp"
#include "server/messages.hpp"

namespace kv::server {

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

// One pass over the tasks. Running and waiting tasks count whatever their age, but a done task
// counts only if its last update falls on the same local calendar day as now: one finished at
// 23:59 drops out of doneToday a minute later.
CodexCounts count_codex_tasks(const std::vector<CodexTask>& tasks, int64_t now) {
  CodexCounts c;
  const LocalDate today = date_of(now);
  for (const auto& t : tasks) {
    switch (t.status) {
      case CodexTaskStatus::running: ++c.running; break;
      case CodexTaskStatus::waiting_approval: ++c.waitingApproval; break;
      // The range test has to stay in front of date_of, since && then keeps instants it cannot
      // handle from reaching the conversion.
      case CodexTaskStatus::done:
        // Instants outside what the calendar functions can represent never count as today.
        if (t.updatedAt > -62135596800000LL && t.updatedAt < 253402300799000LL && date_of(t.updatedAt) == today)
          ++c.doneToday;
        break;
      // Tasks in any other status add to none of the three counters, so the counters need not sum
      // to the number of tasks.
      default: break;
    }
  }
  return c;
}

namespace {

// Falls back to the loopback address when any step fails, so the result is never empty;
// local_lan_address relies on that, because it reads an empty string as "no answer yet".
std::string discover_lan_address() {
  // A UDP "connect" only picks the route and the source address; nothing is sent.
  std::string addr = "127.0.0.1";
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(80);
    dst.sin_addr.s_addr = htonl(0x08080808u);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // The order matters: bind leaves address and port open, connect makes the kernel choose the
    // source address for the route, and only then can getsockname report it. An address still zero
    // is rejected.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
        local.sin_addr.s_addr != 0) {
      char buf[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) != nullptr) addr = buf;
    }
    ::close(fd);
  }
  return addr;
}

}  // namespace

std::vector<std::string> local_lan_address(uint16_t port) {
  // The route lookup costs a socket and three system calls; health polls and snapshot
  // bursts reuse the answer for a second, so a changed network shows up within one.
  static std::mutex m;
  static std::string cached;
  static std::chrono::steady_clock::time_point taken{};
  const auto now = std::chrono::steady_clock::now();
  std::string addr;
  {
    // The lock covers only the cache, not the lookup. Callers that find it stale together may each
    // do a lookup, and the last one to finish sets the cached answer.
    std::lock_guard lock(m);
    if (!cached.empty() && now - taken < std::chrono::seconds(1)) addr = cached;
  }
  if (addr.empty()) {
    addr = discover_lan_address();
    std::lock_guard lock(m);
    cached = addr;
    taken = now;
  }
  return {"ws://" + addr + ":" + std::to_string(port) + "/ws/glasses"};
}

std::string app_icon_version(AppState& state) {
  // The lambda returns the version by value, so nothing refers into the index after the call.
  return state.appIcons.with([](const deck::AppIconIndex& i) { return i.version; });
}

// Reads live by reference throughout, so the caller must keep it from changing until this returns.
DockSnapshot build_dock_snapshot(AppState& state, const LiveState& live) {
  DockSnapshot s;
  PersistentState copy = state.persisted();
  s.deck = std::move(copy.deck);
  // Must follow the move of the deck, which would otherwise overwrite it.
  s.deck.iconVersion = app_icon_version(state);
  s.todos = std::move(copy.todos);

  // A single instant serves both the clock text and the "today" count, so the two cannot disagree
  // around midnight.
  const int64_t now = now_ms();
  const LocalDateTime local = local_time(now);
  const CodexCounts counts = count_codex_tasks(live.tasks, now);

  s.connection.serverName = state.options.serverName;
  s.connection.lanUrls = local_lan_address(state.options.port);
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

  s.codex.available = state.codexAvailable;
  s.codex.activeModel = live.activeModel;
  s.codex.tasks = live.tasks;
  s.codex.summary = counts;

  s.system = state.system.get();
  s.overhead = copy.overhead;
  s.revision = live.revision;
  s.updatedAt = live.updatedAt;
  s.version = 1;

  // Several screens may show the same custom id. Sorting first puts equal ids side by side, which
  // unique needs: b, a, b becomes a, b, and each id is written as one JSON key.
  std::vector<std::string> ids;
  for (const auto& sc : s.screens)
    if (sc.kind == ScreenKind::Custom && sc.customId) ids.push_back(*sc.customId);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  // The entries are collected inside the callback and resolved after it, so the source lookups,
  // which take the whole state, do not run within the store access. An id without a package is
  // skipped.
  std::vector<custom::CustomScreenListEntry> entries;
  state.customScreens.with([&](const custom::CustomScreenStore& store) {
    for (const auto& id : ids) {
      auto it = store.packages.find(id);
      if (it != store.packages.end()) entries.push_back(custom::custom_screen_list_entry(id, it->second));
    }
  });
  // Each source lookup receives s itself, so this loop has to come after the other fields are
  // filled in.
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

// Takes the LiveState the caller already holds for writing. The revision rises before the build,
// so the first snapshot after revision 7 carries 8, in both the message and its text.
void broadcast_snapshot(AppState& state, LiveState& live) {
  live.revision += 1;
  live.updatedAt = now_ms();
  DockSnapshot snap = build_dock_snapshot(state, live);
  auto msg = std::make_shared<OutMessage>();
  msg->type = "dock.snapshot";
  msg->revision = snap.revision;
  // The JSON is made once here, and the message carries the finished text.
  msg->text = snapshot_message_json(snap);
  state.broadcast->send(std::move(msg));
}

void write_codex_summary(json::Writer& w, const CodexSummary& c) {
  w.begin_object();
  w.key("available");
  w.boolean(c.available);
  w.key("activeModel");
  w.string(c.activeModel);
  w.key("summary");
  w.begin_object();
  w.key("running");
  w.unsigned_integer(c.summary.running);
  w.key("waitingApproval");
  w.unsigned_integer(c.summary.waitingApproval);
  w.key("doneToday");
  w.unsigned_integer(c.summary.doneToday);
  w.end_object();
  w.key("tasks");
  w.begin_array();
  for (const auto& t : c.tasks) codex_task_json(w, t);
  w.end_array();
  w.end_object();
}

void write_dock_snapshot(json::Writer& w, const DockSnapshot& s) {
  w.begin_object();
  w.key("version");
  w.unsigned_integer(s.version);
  w.key("revision");
  w.unsigned_integer(s.revision);
  w.key("updatedAt");
  w.integer(s.updatedAt);
  w.key("connection");
  w.begin_object();
  w.key("serverName");
  w.string(s.connection.serverName);
  w.key("lanUrls");
  w.begin_array();
  for (const auto& u : s.connection.lanUrls) w.string(u);
  w.end_array();
  w.key("pairedCount");
  w.unsigned_integer(s.connection.pairedCount);
  w.key("glassesOnline");
  w.unsigned_integer(s.connection.glassesOnline);
  // Without a relay URL the key is left out altogether rather than written as null.
  if (s.connection.relayUrl) {
    w.key("relayUrl");
    w.string(*s.connection.relayUrl);
  }
  w.key("relayConnected");
  w.boolean(s.connection.relayConnected);
  w.key("activeApp");
  w.string(s.connection.activeApp);
  w.key("activeAppDisplay");
  w.string(s.connection.activeAppDisplay);
  w.end_object();
  w.key("layout");
  json::write(w, s.layout);
  w.key("screens");
  json::write(w, s.screens);
  w.key("profile");
  // build_dock_snapshot does not set the profile, so these are the values a DockSnapshot starts
  // with.
  w.begin_object();
  w.key("id");
  w.string(s.profileId);
  w.key("name");
  w.string(s.profileName);
  w.end_object();
  w.key("todos");
  json::write(w, s.todos);
  w.key("codex");
  write_codex_summary(w, s.codex);
  w.key("deck");
  json::write(w, s.deck);
  w.key("topRail");
  w.begin_object();
  w.key("timeText");
  w.string(s.topRail.timeText);
  w.key("pendingTodos");
  w.unsigned_integer(s.topRail.pendingTodos);
  w.key("runningAgents");
  w.unsigned_integer(s.topRail.runningAgents);
  w.key("activeApp");
  w.string(s.topRail.activeApp);
  w.key("statusText");
  w.string(s.topRail.statusText);
  w.end_object();
  w.key("system");
  write_system_stats(w, s.system);
  w.key("customScreens");
  w.begin_object();
  for (const auto& [id, view] : s.customScreens) {
    w.key(id);
    w.value(view);
  }
  w.end_object();
  w.key("overhead");
  json::write(w, s.overhead);
  w.end_object();
}

std::string dock_snapshot_json(const DockSnapshot& s) {
  std::string out;
  // Only a starting capacity to save early reallocations; a longer snapshot still fits, as the
  // string grows.
  out.reserve(4096);
  json::Writer w(out);
  write_dock_snapshot(w, s);
  return out;
}

json::Value retro_clock_view(const RetroClockConfig& c) {
  json::Object o;
  o.emplace_back("style", json::Value(c.style));
  o.emplace_back("showSeconds", json::Value(c.showSeconds));
  o.emplace_back("hour24", json::Value(c.hour24));
  o.emplace_back("motion", json::Value(c.motion));
  return json::Value(std::move(o));
}

}  // namespace kv::server
