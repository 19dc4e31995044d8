// The one shared server state: options, the persisted state store and the live state with
// their one change path, the broadcast channel, and one slot of state per area.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "base/swapped.hpp"
#include "base/locked.hpp"
#include "base/result.hpp"
#include "server/api_error.hpp"
#include "server/http_client.hpp"
#include "server/shell_hooks.hpp"
#include "server/source_views.hpp"
#include "server/state_store.hpp"
#include "server/stop_signal.hpp"
#include "server/ui_dir.hpp"

namespace kv::server {

// Only held here; their users include server/runtime.hpp, server/broadcast.hpp and
// server/source_data.hpp.
class BroadcastChannel;
class Runtime;
struct SourceFeeds;
template <class T>
class FileState;

struct ServerOptions {
  std::filesystem::path dataDir;
  std::string serverName;
  std::filesystem::path builtinUiDir;
  std::optional<std::filesystem::path> homeDir;
  std::optional<std::string> relayUrl;
  std::shared_ptr<ShellHooks> shellHooks;
  uint16_t port = 28420;
  bool dryRun = false;
  bool mock = false;
  bool loadCodexHistory = true;
  bool network = true;
  // Root of the /proc and /sys trees the system sampler reads ("/" on a live system).
  std::filesystem::path systemRoot = "/";
};

// A handle to a running task: aborting asks it to stop (and ends the sleep it may be in).
struct TaskHandle {
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::function<void()> abortFn;
  void abort() const {
    stop->request();
    if (abortFn) abortFn();
  }
};

// The live record: the revision and instant of the last publication, and each area's part
// of the live state. A part is a value of the area's own type that only that area (and the
// assembly) names; the record holds it type-erased and the area reaches it by its type. A
// part that no change has made yet reads as its type's default value. Parts are shared
// between successive records until a change edits them, so a draft costs a copy of a few
// pointers.
struct LiveState {
  uint64_t revision = 1;
  int64_t updatedAt = 0;

  template <class P>
  const P& part() const {
    for (const auto& [type, value] : parts_)
      if (type == std::type_index(typeid(P))) return *static_cast<const P*>(value.get());
    static const P empty{};
    return empty;
  }
  // The part to change, in the draft of a change (AppState::change) or in a record of one's
  // own: the part is copied first while another record still holds it.
  template <class P>
  P& edit() {
    for (auto& [type, value] : parts_) {
      if (type != std::type_index(typeid(P))) continue;
      if (value.use_count() != 1) value = std::make_shared<P>(*static_cast<const P*>(value.get()));
      return *static_cast<P*>(value.get());
    }
    auto made = std::make_shared<P>();
    P& ref = *made;
    parts_.emplace_back(std::type_index(typeid(P)), std::move(made));
    return ref;
  }

 private:
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> parts_;
};

// How one change of the state is carried out (see AppState::change).
struct ChangeOptions {
  // Raise the revision and publish one snapshot after the change was kept.
  bool publish = true;
  // Write "Korvane 操作失败：…" on the standard error stream when the save fails.
  bool report_failure = true;
  // Save the persisted draft. A change may turn this off when it touched nothing persisted
  // (the live draft is then kept without a save).
  bool save = true;
};

// Writes "Korvane 操作失败：{error}" on the standard error stream.
void report_operation_failure(const Error& error);

// The result of a change that gives nothing but its success.
using Done = std::variant<std::monostate, ApiError>;
inline Done done_unless(std::optional<ApiError> refusal) {
  if (refusal) return std::move(*refusal);
  return std::monostate{};
}
// The refusal or failure of a change, if any.
template <class T>
std::optional<ApiError> error_of(const std::variant<T, ApiError>& r) {
  if (const auto* e = std::get_if<ApiError>(&r)) return *e;
  return std::nullopt;
}

class AppState;

// A snapshot as one "dock.snapshot" frame, with the revision it carries.
struct SnapshotFrame {
  uint64_t revision = 0;
  std::string text;
};

// What the assembly layer above the areas gives the core when it builds the state.
struct Assembly {
  // The "dock.snapshot" frame of the state with this live record (publications call it
  // one at a time, in revision order; new sessions call it at any time).
  std::function<std::string(AppState&, const LiveState&)> snapshotFrame;
  // The health body (GET /api/health and the bare server's answer at "/").
  std::function<std::string(AppState&)> healthInfo;
};

class AppState : public std::enable_shared_from_this<AppState> {
 public:
  ServerOptions options;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<BroadcastChannel> broadcast;
  // The general outbound HTTP client.
  std::shared_ptr<HttpClient> http;
  // The folder the web UI is served from.
  std::shared_ptr<UiDirHolder> uiDir;
  Assembly assembly;
  // The data-source views of custom screens, filled by the areas.
  std::shared_ptr<const SourceViews> sourceViews;
  // The signal of a change of the placed screens and the feeds that run now.
  std::shared_ptr<SourceFeeds> sourceFeeds;

  // Each area's own state, one slot per type, made by the assembly layer while the state
  // is built (never later), then reached by the area through area<A>().
  template <class A>
  A& area() const {
    auto it = areas_.find(std::type_index(typeid(A)));
    if (it == areas_.end()) throw std::logic_error("area state missing");
    return *static_cast<A*>(it->second.get());
  }
  template <class A>
  A& add_area(std::shared_ptr<A> a) {
    A& ref = *a;
    areas_[std::type_index(typeid(A))] = std::move(a);
    return ref;
  }

  // The one change path of the persisted and the live state. `fn` is one of
  //   (PersistentState& draft, LiveState& live [, ChangeOptions&]) -> std::variant<T, ApiError>
  //   (PersistentState& draft [, ChangeOptions&])                  -> std::variant<T, ApiError>
  //   (LiveState& live [, ChangeOptions&])                         -> std::variant<T, ApiError>
  // Writers run one at a time: the live writers' lock is taken first (whenever the live
  // state is changed or a snapshot will be published), then the store's. Readers never
  // wait for them: both records are immutable values whose pointers are swapped once a
  // change is kept. `fn` runs on copies; a returned ApiError
  // refuses the change (nothing saved, nothing kept). Otherwise the persisted copy is
  // saved and both copies are put in place only when the save succeeded; a failed save
  // keeps everything as it was, reports the failure (when asked) and gives the
  // save-failure ApiError. When `publish` is still set, the revision is raised and one
  // snapshot is published. Through the trailing ChangeOptions& a change may turn off the
  // publication or the save (for example when it found nothing to change).
  template <class T, class F>
  std::variant<T, ApiError> change(ChangeOptions options, F&& fn);

  // The same rule for a value kept in a file of its own (server/file_state.hpp): `fn` is
  //   (V& draft [, ChangeOptions&]) -> std::variant<R, ApiError>
  // and runs on a copy, one writer of that file at a time; the copy is saved and put in
  // place only when the save succeeded (see FileState::change). When `publish` is still
  // set after a kept change, the revision is raised and one snapshot is published.
  template <class R, class V, class F>
  std::variant<R, ApiError> change_file(FileState<V>& file, ChangeOptions options, F&& fn);

  // Raises the revision and publishes a fresh snapshot (one writer at a time).
  void publish_snapshot();

  // Readers; none of them waits for a writer. A copy of the persisted record; `f` run on
  // the current persisted record; `f` run on the current live record; the current
  // records themselves (immutable; a change puts new ones in their place).
  PersistentState persisted() const { return store_->read_state_view(); }
  template <class F>
  auto read_persisted(F&& f) const {
    return store_->read(std::forward<F>(f));
  }
  template <class F>
  auto read_live(F&& f) const {
    const std::shared_ptr<const LiveState> live = current_live();
    return std::forward<F>(f)(*live);
  }
  std::shared_ptr<const PersistentState> current_persisted() const { return store_->current(); }
  std::shared_ptr<const LiveState> current_live() const { return live_.load(); }

  // The current snapshot frame (the revision unchanged).
  SnapshotFrame snapshot_frame();

 private:
  friend Result<std::shared_ptr<AppState>> load_app_state(ServerOptions options, std::shared_ptr<Runtime> runtime);

  // Raises the revision of `next`, puts it in place and sends one snapshot; the writers'
  // lock is held.
  void publish_locked(LiveState next);
  void set_live(LiveState next) {
    live_.store(std::make_shared<const LiveState>(std::move(next)));
  }

  std::map<std::type_index, std::shared_ptr<void>> areas_;
  std::shared_ptr<StateStore> store_;
  // Held by every change of the live record and by every publication, so that the
  // revisions go out in order; never by a reader.
  std::mutex writeMutex_;
  Swapped<LiveState> live_{std::make_shared<const LiveState>()};
};

namespace detail {

template <class F>
decltype(auto) call_change(F& fn, PersistentState* draft, LiveState* live, ChangeOptions& o) {
  if constexpr (std::is_invocable_v<F&, PersistentState&, LiveState&, ChangeOptions&>) return fn(*draft, *live, o);
  else if constexpr (std::is_invocable_v<F&, PersistentState&, LiveState&>) return fn(*draft, *live);
  else if constexpr (std::is_invocable_v<F&, PersistentState&, ChangeOptions&>) return fn(*draft, o);
  else if constexpr (std::is_invocable_v<F&, PersistentState&>) return fn(*draft);
  else if constexpr (std::is_invocable_v<F&, LiveState&, ChangeOptions&>) return fn(*live, o);
  else return fn(*live);
}

}  // namespace detail

template <class T, class F>
std::variant<T, ApiError> AppState::change(ChangeOptions o, F&& fn) {
  constexpr bool uses_live =
      !(std::is_invocable_v<F&, PersistentState&> || std::is_invocable_v<F&, PersistentState&, ChangeOptions&>);
  constexpr bool uses_store = !(std::is_invocable_v<F&, LiveState&> || std::is_invocable_v<F&, LiveState&, ChangeOptions&>);
  std::unique_lock<std::mutex> live_lock(writeMutex_, std::defer_lock);
  if (uses_live || o.publish) live_lock.lock();
  std::optional<LiveState> live_draft;
  if constexpr (uses_live) live_draft.emplace(*current_live());
  LiveState* live_ptr = live_draft ? &*live_draft : nullptr;

  std::optional<std::variant<T, ApiError>> out;
  if constexpr (uses_store) {
    auto saved = store_->mutate([&](PersistentState& draft) {
      out.emplace(detail::call_change(fn, &draft, live_ptr, o));
      return !std::holds_alternative<ApiError>(*out) && o.save;
    });
    if (!saved.ok()) {
      if (o.report_failure) report_operation_failure(saved.error());
      return save_failed_error();
    }
  } else {
    out.emplace(detail::call_change(fn, nullptr, live_ptr, o));
  }
  if (std::holds_alternative<ApiError>(*out)) return std::move(*out);
  if (o.publish) {
    if (!live_lock.owns_lock()) live_lock.lock();
    if constexpr (uses_live) publish_locked(std::move(*live_draft));
    else publish_locked(*current_live());
  } else if constexpr (uses_live) {
    set_live(std::move(*live_draft));
  }
  return std::move(*out);
}

// The core of the shared state: loads "state.json" into the store and makes the broadcast
// channel (it refuses sends until a session subscribes). The assembly layer adds the
// areas' state, the HTTP client, the UI folder and its hooks.
Result<std::shared_ptr<AppState>> load_app_state(ServerOptions options, std::shared_ptr<Runtime> runtime);

}  // namespace kv::server
