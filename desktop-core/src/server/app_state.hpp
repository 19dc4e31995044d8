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
#include "server/todo_store.hpp"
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

class AppState : public std::enable_shared_from_this<AppState> {
 public:
  ServerOptions options;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<StateStore> store;
  std::shared_ptr<TodoStore> todos;
  std::shared_ptr<const deck::IconDictionary> icons;
  Locked<deck::AppIconIndex> appIcons;
  Locked<std::optional<std::vector<deck::InstalledApp>>> installedApps;
  // When installedApps was last filled (monotonic clock); read and written only under its lock.
  std::chrono::steady_clock::time_point installedAppsScannedAt{};
  std::shared_ptr<AsyncSemaphore> iconLimiter = std::make_shared<AsyncSemaphore>(4);

  // The LiveState lock is the one every publication runs under (see with_live).
  std::mutex liveMutex;
  LiveState live;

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

  // Runs f(LiveState&) under the LiveState lock.
  template <class F>
  decltype(auto) with_live(F&& f) {
    std::lock_guard lock(liveMutex);
    return std::forward<F>(f)(live);
  }

  // The one change path of the persisted state. Takes the LiveState lock (when it will
  // publish), then the store lock; runs `change` on a copy of the state; a returned
  // ApiError refuses the change (nothing saved); otherwise the copy is saved and put in
  // place, and one snapshot is published. A failed save prints "Korvane 操作失败：…",
  // changes nothing and gives the save-failure ApiError.
  std::optional<ApiError> change(const std::function<std::optional<ApiError>(PersistentState&)>& change,
                                 bool publish = true);

  // Raises the revision and publishes a fresh snapshot (takes the LiveState lock).
  void publish_snapshot();
};

// Builds the shared state from the options (the start-up sequence of the server).
Result<std::shared_ptr<AppState>> app_state_new(ServerOptions options, std::shared_ptr<Runtime> runtime);

// Writes "Korvane 操作失败：{error}" on the standard error stream.
void report_operation_failure(const Error& error);

}  // namespace kv::server
