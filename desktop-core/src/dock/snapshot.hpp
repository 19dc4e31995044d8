// The snapshot: built from a copy of the persisted state, the locked live state and each
// area's state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "storage/records.hpp"
#include "server/snapshot_record.hpp"
#include "server/source_views.hpp"

namespace kv::server {
class AppState;
struct LiveState;
}  // namespace kv::server

namespace kv::dock {

// Builds the snapshot from these records at the instant `now` (revision unchanged).
server::DockSnapshot build_dock_snapshot(server::AppState& state, const server::LiveState& live,
                                         const PersistentState& persisted, int64_t now);
// Builds from the current persisted record at the present instant.
server::DockSnapshot build_dock_snapshot(server::AppState& state, const server::LiveState& live);
// Builds from the current records without touching the revision.
server::DockSnapshot lock_and_build_snapshot(server::AppState& state);
// The "dock.snapshot" frame of the state with this live record.
std::string snapshot_frame_text(server::AppState& state, const server::LiveState& live);

// What the GET /api/state answer keeps between requests: the serialised parts that follow
// from one pair of current records (and the application-icon version).
struct StateAnswerParts {
  std::shared_ptr<const PersistentState> persisted;
  std::shared_ptr<const server::LiveState> live;
  std::string iconVersion;
  uint64_t pairedCount = 0;
  uint64_t pendingTodos = 0;
  std::string layout, screens, profile, todos, tasks, deck, overhead;
};

// The answer's placed custom screens, kept per pair of records and version of the package
// store (which screens, their templates, their sources); each source's written value is
// kept further while its view's stamp and the clock leave it as it is.
struct StateAnswerCustom {
  struct Source {
    std::string id;
    const server::SourceViews::Entry* view = nullptr;  // nullptr: a type no area shows
    // The value was made with this stamp and holds for instants in [from, until).
    uint64_t stamp = 0;
    int64_t from = 0;
    int64_t until = 0;  // until <= from: not made yet
    std::string text;
  };
  struct Screen {
    std::string id;
    std::string templateText;
    std::vector<Source> sources;
  };
  std::shared_ptr<const PersistentState> persisted;
  std::shared_ptr<const server::LiveState> live;
  uint64_t storeVersion = 0;
  std::shared_ptr<const server::SourceViews> views;  // the table `Source::view` points into
  std::vector<Screen> screens;  // ascending by id
  std::string text;             // the "customScreens" member written from them
};

// The kept parts of the answer. Each answering thread keeps the pointers it loaded last and
// loads them again only after a newer store, so that answers do not all contend for the
// lock and the reference counts.
class StateAnswerCache {
 public:
  struct Seen {
    const StateAnswerParts* parts = nullptr;
    const StateAnswerCustom* custom = nullptr;
  };
  // The current pointers; they stay valid on this thread until its next load.
  Seen load() const;
  void store(std::shared_ptr<const StateAnswerParts> p);
  void store(std::shared_ptr<const StateAnswerCustom> c);

  std::shared_ptr<const StateAnswerParts> parts() const;
  std::shared_ptr<const StateAnswerCustom> custom() const;

 private:
  static uint64_t next_id();

  mutable std::shared_mutex m_;  // held only to copy (shared) or replace the pointers
  std::shared_ptr<const StateAnswerParts> parts_;
  std::shared_ptr<const StateAnswerCustom> custom_;
  std::atomic<uint64_t> stores_{0};  // raised under the lock with each store
  // Unique for the process, never reused: a thread's kept pointers can only match this one.
  const uint64_t id_ = next_id();
};

// The GET /api/state body at the instant `now`: the text of a fresh build, made from the
// parts that only a change alters (serialised once per pair of current records), the placed
// custom screens' kept parts, and the parts that move on their own (the clock, the system
// sample, the network address).
std::string state_answer_text(server::AppState& state, int64_t now);

// Counts of running, waiting and done-today tasks; today is the local date of now_ms.
server::CodexCounts count_codex_tasks(const std::vector<CodexTask>& tasks, int64_t now_ms);

// One data-source value of a placed custom screen (null for a type no area shows), seen in
// this snapshot of the current persisted record at the present instant.
json::Value custom_source_value(server::AppState& state, const std::string& package_id, const std::string& source_id,
                                std::string_view source_type, const server::DockSnapshot& snapshot);

}  // namespace kv::dock
