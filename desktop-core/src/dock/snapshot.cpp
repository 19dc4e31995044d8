/*
 * Turns the live and the persisted record into the state that clients see, either as a whole
 * DockSnapshot or as the JSON text of the state answer. A snapshot is filled from the records,
 * then with the moving parts, then with the custom screens, whose sources may look at what is
 * already there. The state answer instead joins serialised parts from StateAnswerCache with a
 * freshly filled frame, and remakes only what its records, stamps or validity times no longer
 * cover. The cache is shared between threads, and each thread also keeps its last answer.
 */
#include "dock/snapshot.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "agents/area.hpp"
#include "base/clock.hpp"
#include "base/localtime.hpp"
#include "custom/area.hpp"
#include "deck/area.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "link/area.hpp"
#include "server/app_state.hpp"
#include "server/lan_address.hpp"
#include "server/messages.hpp"
#include "server/source_data.hpp"
#include "server/source_views.hpp"
#include "system/area.hpp"

namespace kv::dock {

using server::AppState;
using server::LiveState;
using server::CodexCounts;
using server::DockSnapshot;


namespace {

constexpr const char* kStatusText = "LAN · READY";

// A calendar day in local time. Comparing days and not elapsed time matters around midnight: 23:50
// and 00:10 are twenty minutes apart but on different days.
struct LocalDate {
  int y, m, d;
  bool operator==(const LocalDate&) const = default;
};

LocalDate date_of(int64_t ms) {
  LocalDateTime t = local_time(ms);
  return {t.year, t.month, t.day};
}

}  // namespace

// Counts in one pass. A done task counts only if its last update falls on the local day of `now`:
// at 00:10, one updated at 00:05 counts and one updated at 23:50 does not.
CodexCounts count_codex_tasks(const std::vector<CodexTask>& tasks, int64_t now) {
  CodexCounts c;
  // Today is looked up with the first done task: most answers have none.
  std::optional<LocalDate> today;
  for (const auto& t : tasks) {
    switch (t.status) {
      case CodexTaskStatus::running: ++c.running; break;
      case CodexTaskStatus::waiting_approval: ++c.waitingApproval; break;
      case CodexTaskStatus::done:
        // Instants outside what the calendar functions can represent never count as today.
        if (t.updatedAt > -62135596800000LL && t.updatedAt < 253402300799000LL) {
          if (!today) today = date_of(now);
          if (date_of(t.updatedAt) == *today) ++c.doneToday;
        }
        break;
      // Tasks of any other status are in none of the counts, so the counts may add up to less than
      // the list's length.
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
  // The same `now` gives the clock text and decides what was done today, so the two cannot
  // disagree across midnight.
  const LocalDateTime local = local_time(now);
  const agents::CodexLive& codex_live = live.part<agents::CodexLive>();
  const deck::DeckLive& deck_live = live.part<deck::DeckLive>();
  const CodexCounts counts = count_codex_tasks(codex_live.tasks, now);
  s.revision = live.revision;
  s.updatedAt = live.updatedAt;
  s.connection.serverName = state.options.serverName;
  s.connection.lanUrls = server::local_lan_address(state.options.port);
  s.connection.pairedCount = paired_count;
  s.connection.glassesOnline = link::glasses_online(live);
  s.connection.relayUrl = state.options.relayUrl;
  s.connection.relayConnected = link::relay_connected(live);
  s.connection.activeApp = deck_live.activeApp;
  s.connection.activeAppDisplay = deck_live.activeAppDisplay;
  // The range check keeps each number to two digits, which is what the digit arithmetic can write:
  // 9 and 5 become '0' '9' ':' '0' '5', that is 09:05.
  if (local.hour >= 0 && local.hour < 100 && local.minute >= 0 && local.minute < 100) {
    const char hm[5] = {static_cast<char>('0' + local.hour / 10), static_cast<char>('0' + local.hour % 10), ':',
                        static_cast<char>('0' + local.minute / 10), static_cast<char>('0' + local.minute % 10)};
    // The array has no terminating zero, so its length is passed along.
    s.topRail.timeText.assign(hm, sizeof hm);
  } else {
    char hm[8];
    std::snprintf(hm, sizeof hm, "%02d:%02d", local.hour, local.minute);
    s.topRail.timeText = hm;
  }
  s.topRail.pendingTodos = pending_todos;
  s.topRail.runningAgents = counts.running;
  s.topRail.activeApp = deck_live.activeAppDisplay;
  s.topRail.statusText = kStatusText;
  s.codex.available = agents::agents_area(state).codexAvailable;
  s.codex.activeModel = codex_live.activeModel;
  s.codex.summary = counts;
  // Read from the system area and not from `live`, so it can differ between two calls that see the
  // same revision.
  s.system = system::system_area(state).stats.get();
}

uint64_t pending_todos(const std::vector<TodoItem>& todos) {
  return static_cast<uint64_t>(std::count_if(todos.begin(), todos.end(), [](const TodoItem& t) { return !t.done; }));
}

// The members that follow from the two records alone (all but the moving parts and the
// custom screens).
void fill_record_parts(DockSnapshot& s, const LiveState& live, const PersistentState& persisted,
                       std::string icon_version) {
  s.version = 1;
  s.layout = persisted.layout;
  s.screens = persisted.screens;
  s.todos = persisted.todos;
  s.codex.tasks = live.part<agents::CodexLive>().tasks;
  s.deck = persisted.deck;
  // Has to follow the copy of the deck, which would otherwise overwrite it with the persisted
  // record's own value.
  s.deck.iconVersion = std::move(icon_version);
  s.overhead = persisted.overhead;
}

// The placed custom screens that are installed, ascending by id.
std::vector<custom::CustomScreenListEntry> placed_custom_entries(AppState& state, const PersistentState& persisted) {
  // The set gives the ascending order and drops repeats, so a screen placed twice is listed once.
  const std::set<std::string> ids = server::placed_custom_ids(persisted.screens);
  std::vector<custom::CustomScreenListEntry> entries;
  if (ids.empty()) return entries;
  custom::custom_area(state).screens.with([&](const custom::CustomScreenStore& store) {
    for (const auto& id : ids) {
      auto it = store.packages.find(id);
      // A placed id whose package is not installed is passed over. The entries are collected in a
      // list of their own, so the callers work on them after the store has been let go.
      if (it != store.packages.end()) entries.push_back(custom::custom_screen_list_entry(id, it->second));
    }
  });
  return entries;
}

// Gives null when the state has no table; the callers hand that on to SourceViews as it is.
const server::SourceViews::Entry* view_of(const AppState& state, std::string_view type) {
  return state.sourceViews ? state.sourceViews->find(type) : nullptr;
}

// The snapshot is passed as a function, so that a view which never asks for it does not cause one
// to be built; state_answer_text relies on this.
server::SourceValue source_value(AppState& state, const server::SourceViews::Entry* view, const std::string& package_id,
                                 const std::string& source_id, const PersistentState& persisted, int64_t now,
                                 const std::function<const DockSnapshot&()>& snapshot_of) {
  return server::SourceViews::value(view, state,
                                    server::SourceQuery{package_id, source_id, persisted, now, snapshot_of});
}

}  // namespace

DockSnapshot build_dock_snapshot(AppState& state, const LiveState& live, const PersistentState& persisted,
                                 int64_t now) {
  DockSnapshot s;
  fill_record_parts(s, live, persisted, deck::app_icon_version(state));
  fill_moving_parts(s, state, live, persisted.devices.size(), pending_todos(s.todos), now);

  // Hands out `s` itself without a copy. A view that asks for it finds the record and moving parts
  // complete, but only those custom screens that were finished before its own.
  const std::function<const DockSnapshot&()> snapshot_of = [&s]() -> const DockSnapshot& { return s; };
  for (const auto& e : placed_custom_entries(state, persisted)) {
    server::CustomScreenView view;
    view.templateTree = custom::resolve_custom_screen(e);
    for (const auto& src : e.sources)
      view.data.emplace_back(
          src.id, source_value(state, view_of(state, src.type), e.id, src.id, persisted, now, snapshot_of).value);
    s.customScreens.emplace_back(e.id, std::move(view));
  }
  return s;
}

DockSnapshot build_dock_snapshot(AppState& state, const LiveState& live) {
  const std::shared_ptr<const PersistentState> persisted = state.current_persisted();
  return build_dock_snapshot(state, live, *persisted, now_ms());
}

// The whole build runs inside read_live, so the live record cannot change halfway; in turn, a slow
// source view holds up that record for as long as it takes.
DockSnapshot lock_and_build_snapshot(AppState& state) {
  return state.read_live([&](const LiveState& live) { return build_dock_snapshot(state, live); });
}

json::Value custom_source_value(AppState& state, const std::string& package_id, const std::string& source_id,
                                std::string_view type, const DockSnapshot& snapshot) {
  // The record and the clock are read now, while the snapshot is the caller's and may be older, as
  // in a preview that has waited for fetches in between.
  const std::shared_ptr<const PersistentState> persisted = state.current_persisted();
  const std::function<const DockSnapshot&()> snapshot_of = [&snapshot]() -> const DockSnapshot& { return snapshot; };
  return source_value(state, view_of(state, type), package_id, source_id, *persisted, now_ms(), snapshot_of).value;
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
  // No step of build_dock_snapshot sets the profile, so the kept text takes it from a default
  // snapshot and both ways show the same.
  const DockSnapshot defaults;
  p->pairedCount = ps.devices.size();
  p->pendingTodos = pending_todos(ps.todos);
  p->layout = text_of([&](json::Writer& w) { json::write(w, ps.layout); });
  p->screens = text_of([&](json::Writer& w) { json::write(w, ps.screens); });
  p->profile = text_of([&](json::Writer& w) { json::write(w, defaults.profile); });
  p->todos = text_of([&](json::Writer& w) { json::write(w, ps.todos); });
  p->tasks = text_of([&](json::Writer& w) { json::write(w, live->part<agents::CodexLive>().tasks); });
  // The persisted record is shared and const, so the icon version goes into a copy of its deck.
  DeckState deck = ps.deck;
  deck.iconVersion = icon_version;
  p->deck = text_of([&](json::Writer& w) { json::write(w, deck); });
  p->overhead = text_of([&](json::Writer& w) { json::write(w, ps.overhead); });
  // The records are held and not just noted: while they are, no newer record can get the same
  // address, which makes the pointer comparisons in state_answer_text sound.
  p->persisted = std::move(persisted);
  p->live = std::move(live);
  p->iconVersion = std::move(icon_version);
  return p;
}

// Which screens the records place and the store holds, their templates and their sources,
// none of whose values is made yet.
std::shared_ptr<StateAnswerCustom> make_custom_screens(AppState& state,
                                                       std::shared_ptr<const PersistentState> persisted,
                                                       std::shared_ptr<const LiveState> live, uint64_t store_version) {
  auto c = std::make_shared<StateAnswerCustom>();
  for (const auto& e : placed_custom_entries(state, *persisted)) {
    StateAnswerCustom::Screen& screen = c->screens.emplace_back();
    screen.id = e.id;
    screen.templateText = json::to_string(custom::resolve_custom_screen(e));
    for (const auto& src : e.sources) {
      StateAnswerCustom::Source& kept = screen.sources.emplace_back();
      kept.id = src.id;
      // Points into the table of views, which `c->views` keeps alive below.
      kept.view = view_of(state, src.type);
    }
  }
  c->persisted = std::move(persisted);
  c->live = std::move(live);
  c->storeVersion = store_version;
  c->views = state.sourceViews;
  return c;
}

// The "customScreens" text from the kept texts of the screens.
void write_custom_screens(StateAnswerCustom& c) {
  server::KeptCustomScreens screens;
  screens.reserve(c.screens.size());
  // An estimate of the text's length. An id of 5, a template of 100 and one source with an id of 4
  // and a text of 20 give 2 + 137 + 28 = 167.
  size_t size = 2;
  for (const auto& screen : c.screens) {
    server::CustomScreenViewOf<server::Kept> view;
    view.templateTree = {screen.templateText};
    size += screen.id.size() + screen.templateText.size() + 32;
    for (const auto& src : screen.sources) {
      view.data.emplace_back(src.id, json::RawJson{src.text});
      size += src.id.size() + src.text.size() + 4;
    }
    screens.emplace_back(screen.id, std::move(view));
  }
  c.text = server::kept_custom_screens_json(screens, size);
}

// The stamps of the kept sources' views, in order.
void read_stamps(const AppState& state, const StateAnswerCustom& c, std::vector<uint64_t>& out) {
  // One stamp for each source, screen by screen. state_answer_text walks the sources in the same
  // order with a single running index, so the two orders must stay alike.
  out.clear();
  for (const auto& screen : c.screens)
    for (const auto& src : screen.sources) out.push_back(server::SourceViews::stamp(src.view, state));
}

// The end is exclusive: a value made at 1000 and valid until 61000 holds at 60999 but not at
// 61000. The lower bound drops a timed value when the clock has been set back before its making.
bool holds(const StateAnswerCustom::Source& src, uint64_t stamp, int64_t now) {
  return src.stamp == stamp && src.from <= now && now < src.until;
}

// The members of the answer's frame that are not kept parts.
bool same_moving_parts(const server::StateAnswerFrame& a, const server::StateAnswerFrame& b) {
  // Whatever fill_moving_parts sets has to be compared here and copied in copy_moving_parts, or a
  // thread repeats an outdated text. The clock text is part of topRail, so a new minute alone
  // makes a new answer.
  return a.version == b.version && a.revision == b.revision && a.updatedAt == b.updatedAt &&
         a.connection == b.connection && a.codex.available == b.codex.available &&
         a.codex.activeModel == b.codex.activeModel && a.codex.summary == b.codex.summary && a.topRail == b.topRail &&
         a.system == b.system;
}

// The last answer a thread wrote and what it was written from: the same kept parts (held,
// so that their addresses are never those of newer ones) and the same moving parts give
// the same text.
struct LastAnswer {
  std::shared_ptr<const StateAnswerParts> parts;
  std::shared_ptr<const StateAnswerCustom> custom;
  server::StateAnswerFrame frame;  // its kept parts left empty
  std::string text;
};

// The moving parts of the whole snapshot as the frame has them.
void copy_moving_parts(DockSnapshot& to, const server::StateAnswerFrame& from) {
  to.revision = from.revision;
  to.updatedAt = from.updatedAt;
  to.connection = from.connection;
  to.topRail = from.topRail;
  to.codex.available = from.codex.available;
  to.codex.activeModel = from.codex.activeModel;
  to.codex.summary = from.codex.summary;
  to.system = from.system;
}

}  // namespace

// Gives plain pointers without taking the lock while nothing was stored since this thread's last
// look. The thread's slot owns what they point to, so they stay valid until a later load on the
// same thread refills it.
StateAnswerCache::Seen StateAnswerCache::load() const {
  struct Slot {
    uint64_t owner = 0;
    uint64_t stores = 0;
    std::shared_ptr<const StateAnswerParts> parts;
    std::shared_ptr<const StateAnswerCustom> custom;
  };
  thread_local Slot slot;
  // The acquire pairs with the release in store. An unfilled slot has owner 0, which next_id never
  // gives out as it starts at 1.
  if (slot.owner != id_ || slot.stores != stores_.load(std::memory_order_acquire)) {
    std::shared_lock lock(m_);
    slot.parts = parts_;
    slot.custom = custom_;
    slot.owner = id_;
    // Relaxed is enough here: the count changes only under the exclusive lock, so under the shared
    // one it belongs to the two pointers just copied.
    slot.stores = stores_.load(std::memory_order_relaxed);
  }
  return Seen{slot.parts.get(), slot.custom.get()};
}

void StateAnswerCache::store(std::shared_ptr<const StateAnswerParts> p) {
  std::lock_guard lock(m_);
  parts_ = std::move(p);
  stores_.fetch_add(1, std::memory_order_release);
}

void StateAnswerCache::store(std::shared_ptr<const StateAnswerCustom> c) {
  std::lock_guard lock(m_);
  custom_ = std::move(c);
  stores_.fetch_add(1, std::memory_order_release);
}

// Gives a pointer that owns, unlike load. Another thread may have stored since, so
// state_answer_text checks that it is still the object it used.
std::shared_ptr<const StateAnswerParts> StateAnswerCache::parts() const {
  std::shared_lock lock(m_);
  return parts_;
}

std::shared_ptr<const StateAnswerCustom> StateAnswerCache::custom() const {
  std::shared_lock lock(m_);
  return custom_;
}

uint64_t StateAnswerCache::next_id() {
  // Numbers are not reused as addresses are, so a slot filled from a cache that is gone cannot
  // pass for one of a new cache.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::string state_answer_text(AppState& state, int64_t now) {
  // Both records are held for the whole call, so the answer describes this pair even when newer
  // ones are published meanwhile.
  const std::shared_ptr<const LiveState> live = state.current_live();
  const std::shared_ptr<const PersistentState> persisted = state.current_persisted();
  std::string icon_version = deck::app_icon_version(state);

  StateAnswerCache& cache = state.area<StateAnswerCache>();
  const StateAnswerCache::Seen seen = cache.load();
  const StateAnswerParts* parts = seen.parts;
  std::shared_ptr<const StateAnswerParts> made_parts;
  if (!parts || parts->persisted != persisted || parts->live != live || parts->iconVersion != icon_version) {
    // Moves the icon version away; from here on it is read from `parts`.
    made_parts = make_answer_parts(persisted, live, std::move(icon_version));
    parts = made_parts.get();
    cache.store(made_parts);
  }

  // The sources' views read area values besides the records: their versions are read before
  // the values and again after the answer is made, and the answer stands only when they are
  // the same (then each value it holds is the value of that version, and so is the system
  // sample of the frame). Otherwise a writer came in between: made again, or whole at last.
  const server::FileState<custom::CustomScreenStore>& store = custom::custom_area(state).screens;
  thread_local std::vector<uint64_t> stamps, after;
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Read before the screens are: a package changed in between then shows up as a different
    // version in the check after the loop.
    const uint64_t store_version = store.version();
    // Each round starts from the cached screens again, so what a disturbed round made is dropped.
    const StateAnswerCustom* custom = seen.custom;
    std::shared_ptr<StateAnswerCustom> made;
    if (!custom || custom->persisted != persisted || custom->live != live || custom->storeVersion != store_version ||
        custom->views != state.sourceViews) {
      made = make_custom_screens(state, persisted, live, store_version);
      custom = made.get();
    }
    read_stamps(state, *custom, stamps);

    server::StateAnswerFrame f;
    fill_moving_parts(f, state, *live, parts->pairedCount, parts->pendingTodos, now);

    // The sources whose kept value no longer holds are made again, in a copy (with the
    // snapshot they may look at, made once when one does).
    std::optional<DockSnapshot> whole;
    std::optional<std::function<const DockSnapshot&()>> snapshot_of;
    size_t i = 0;
    for (size_t si = 0; si < custom->screens.size(); ++si) {
      const StateAnswerCustom::Screen& screen = custom->screens[si];
      // `i` counts on across the screens and is advanced in the loop header, so that sources
      // skipped by the continue are counted too.
      for (size_t k = 0; k < screen.sources.size(); ++k, ++i) {
        if (holds(screen.sources[k], stamps[i], now)) continue;
        if (!made) {
          // Other threads may be reading the cached object, so it is never changed in place.
          // `screen` still refers to the old one, which this thread's slot keeps alive, and the
          // sources not yet reached are equal in both.
          made = std::make_shared<StateAnswerCustom>(*custom);
          custom = made.get();
        }
        if (!snapshot_of)
          snapshot_of.emplace([&]() -> const DockSnapshot& {
            if (!whole) {
              whole.emplace();
              fill_record_parts(*whole, *live, *persisted, parts->iconVersion);
              // Copied from the frame and not filled anew, so the views see the same clock and
              // system sample as the answer shows.
              copy_moving_parts(*whole, f);
            }
            return *whole;
          });
        StateAnswerCustom::Source& src = made->screens[si].sources[k];
        server::SourceValue v = source_value(state, src.view, screen.id, src.id, *persisted, now, *snapshot_of);
        src.stamp = stamps[i];
        // A value that shows no time holds at any instant.
        src.from = v.validUntil == server::SourceValue::kTimeless ? std::numeric_limits<int64_t>::min() : now;
        src.until = v.validUntil;
        src.text = json::to_string(v.value);
      }
    }
    if (made) write_custom_screens(*made);

    read_stamps(state, *custom, after);
    // A difference means that a writer came in during the round, so nothing of it is stored.
    if (store.version() != store_version || after != stamps) continue;
    // `made` keeps its own hold until the answer is written.
    if (made) cache.store(std::shared_ptr<const StateAnswerCustom>(made));

    thread_local LastAnswer last;
    if (last.parts.get() == parts && last.custom.get() == custom && same_moving_parts(last.frame, f))
      return last.text;
    // Let go before the frame is replaced: if writing throws, or the parts cannot be held below,
    // the null pointers match no later answer.
    last.parts.reset();
    last.custom.reset();
    last.frame = f;

    f.layout = {parts->layout};
    f.screens = {parts->screens};
    f.profile = {parts->profile};
    f.todos = {parts->todos};
    f.codex.tasks = {parts->tasks};
    f.deck = {parts->deck};
    f.customScreens = {custom->text};
    f.overhead = {parts->overhead};
    std::string text = server::state_answer_json(f, parts->layout.size() + parts->screens.size() +
                                                        parts->todos.size() + parts->tasks.size() + parts->deck.size() +
                                                        custom->text.size() + parts->overhead.size() + 2048);
    // Keeping the answer needs owning pointers. If another thread has replaced the cached parts by
    // now, this text is still returned but not remembered.
    std::shared_ptr<const StateAnswerParts> parts_held = made_parts ? made_parts : cache.parts();
    std::shared_ptr<const StateAnswerCustom> custom_held = made ? made : cache.custom();
    if (parts_held.get() == parts && custom_held.get() == custom) {
      last.parts = std::move(parts_held);
      last.custom = std::move(custom_held);
      last.text = text;
    }
    return text;
  }
  // Reached after four disturbed rounds, so that steady writers cannot keep a request going round
  // for ever. It uses the same records and instant, and leaves the cache alone.
  return server::dock_snapshot_json(build_dock_snapshot(state, *live, *persisted, now));
}

}  // namespace kv::dock
