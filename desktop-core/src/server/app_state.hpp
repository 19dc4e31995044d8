// The one shared server state: options, the persisted state store, the live state, the
// caches, the broadcast channel and the clients, each behind its own lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "agents/codex_task.hpp"
#include "base/locked.hpp"
#include "base/result.hpp"
#include "custom/store.hpp"
#include "deck/app_icons.hpp"
#include "deck/icons.hpp"
#include "json/value.hpp"
#include "ota/ota_state.hpp"
#include "server/api_error.hpp"
#include "server/async_sync.hpp"
#include "server/broadcast.hpp"
#include "server/caches.hpp"
#include "server/http_client.hpp"
#include "server/runtime.hpp"
#include "server/shell_hooks.hpp"
#include "server/state_store.hpp"
#include "system/sampler.hpp"
#include "system/stats.hpp"

namespace kv::link {
class PairingChannel;
}

namespace kv::server {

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

// A pending pairing code (the glasses link fills it in).
struct PendingPairCode {
  int64_t expiresAt = 0;
  std::string deviceName;
  std::optional<uint64_t> connectionKey;
  // Valid while the monotonic clock is before this instant.
  std::chrono::steady_clock::time_point expiry{};
  // The requesting session (codes asked for with "pair.request"); absent for codes made by
  // POST /api/pair/generate. deviceName above is the requester's name.
  std::optional<std::array<unsigned char, 16>> requesterConnection;
  std::shared_ptr<link::PairingChannel> requesterChannel;
};

using ConnectionId = std::array<unsigned char, 16>;

// A handle to a running task: aborting asks it to stop.
struct TaskHandle {
  std::shared_ptr<std::atomic<bool>> stopRequested = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> abortFn;
  void abort() const {
    stopRequested->store(true);
    if (abortFn) abortFn();
  }
};

struct LiveState {
  std::string activeApp;
  std::string activeAppDisplay;
  std::string activeModel;
  std::vector<CodexTask> tasks;
  std::map<std::string, TaskHandle> taskHandles;
  std::map<std::string, PendingPairCode> pairingCodes;
  std::set<ConnectionId> connections;
  std::set<std::string> relayPresence;
  std::set<std::string> glassesPresence;
  // Failed "pair.join" claims since the codes without a requester were last voided.
  uint32_t failedPairJoins = 0;
  uint64_t revision = 1;
  int64_t updatedAt = 0;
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

class AppState : public std::enable_shared_from_this<AppState> {
 public:
  ServerOptions options;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<const deck::IconDictionary> icons;
  Locked<deck::AppIconIndex> appIcons;
  Locked<std::optional<std::vector<deck::InstalledApp>>> installedApps;
  // When installedApps was last filled (monotonic clock); read and written only under its lock.
  std::chrono::steady_clock::time_point installedAppsScannedAt{};
  std::shared_ptr<AsyncSemaphore> iconLimiter = std::make_shared<AsyncSemaphore>(4);

  std::shared_ptr<BroadcastChannel> broadcast;
  Locked<std::map<std::string, TaskHandle>> relayClients;
  Locked<SystemStats> system;
  Locked<SystemSampler> sampler;
  Locked<custom::CustomScreenStore> customScreens;
  Locked<custom::SecretStore> secrets;
  Locked<CustomDataMap> customData;
  Locked<std::optional<json::Value>> agents;
  Locked<FetchCache> weather;
  Locked<FetchCache> stocks;
  Locked<FetchCache> news;
  std::shared_ptr<HttpClient> http;
  std::filesystem::path homeDir;
  ChangeSignal screensChanged;
  Locked<std::set<std::string>> activeFeeds;
  std::shared_ptr<ota::UiDirHolder> uiDir;
  std::shared_ptr<ota::OtaState> ota;
  AsyncSemaphore onePermit{1};
  Locked<std::optional<BatteryStatus>> battery;
  bool codexAvailable = false;
  bool mock = false;

  // The one change path of the persisted and the live state. `fn` is one of
  //   (PersistentState& draft, LiveState& live [, ChangeOptions&]) -> std::variant<T, ApiError>
  //   (PersistentState& draft [, ChangeOptions&])                  -> std::variant<T, ApiError>
  //   (LiveState& live [, ChangeOptions&])                         -> std::variant<T, ApiError>
  // The LiveState lock is taken first (whenever the live state is changed or a snapshot
  // will be published), then the store lock. `fn` runs on copies; a returned ApiError
  // refuses the change (nothing saved, nothing kept). Otherwise the persisted copy is
  // saved and both copies are put in place only when the save succeeded; a failed save
  // keeps everything as it was, reports the failure (when asked) and gives the
  // save-failure ApiError. When `publish` is still set, the revision is raised and one
  // snapshot is published. Through the trailing ChangeOptions& a change may turn off the
  // publication or the save (for example when it found nothing to change).
  template <class T, class F>
  std::variant<T, ApiError> change(ChangeOptions options, F&& fn);

  // Raises the revision and publishes a fresh snapshot (takes the LiveState lock).
  void publish_snapshot();

  // Readers. A copy of the persisted record; `f` run on it under its lock (for a few
  // values; `f` must not block or take another of the state's locks); `f` run on the
  // live state under its lock.
  PersistentState persisted() const { return store_->read_state_view(); }
  template <class F>
  decltype(auto) read_persisted(F&& f) const {
    return store_->read(std::forward<F>(f));
  }
  template <class F>
  decltype(auto) read_live(F&& f) const {
    std::lock_guard lock(liveMutex_);
    return std::forward<F>(f)(static_cast<const LiveState&>(live_));
  }

  // The live state, for the code that builds the shared state (before it is shared).
  LiveState& initial_live() { return live_; }
  void set_store(std::shared_ptr<StateStore> store) { store_ = std::move(store); }

 private:
  // Raises the revision and sends one snapshot; the LiveState lock is held.
  void publish_locked();

  std::shared_ptr<StateStore> store_;
  // The LiveState lock is the one every publication runs under.
  mutable std::mutex liveMutex_;
  LiveState live_;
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
  std::unique_lock<std::mutex> live_lock(liveMutex_, std::defer_lock);
  if (uses_live || o.publish) live_lock.lock();
  std::optional<LiveState> live_draft;
  if constexpr (uses_live) live_draft.emplace(live_);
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
  if constexpr (uses_live) live_ = std::move(*live_draft);
  if (o.publish) {
    if (!live_lock.owns_lock()) live_lock.lock();
    publish_locked();
  }
  return std::move(*out);
}

// Builds the shared state from the options (the start-up sequence of the server).
Result<std::shared_ptr<AppState>> app_state_new(ServerOptions options, std::shared_ptr<Runtime> runtime);

}  // namespace kv::server
