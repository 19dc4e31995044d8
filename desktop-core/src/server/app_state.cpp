#include "server/app_state.hpp"

#include <cstdlib>
#include <iostream>

#include "agents/codex_history.hpp"
#include "base/clock.hpp"
#include "custom/source_url.hpp"
#include "server/snapshot.hpp"
#include "storage/state_file.hpp"

namespace kv::server {

void report_operation_failure(const Error& error) { std::cerr << "Korvane 操作失败：" << error.full() << std::endl; }

void AppState::publish_locked() { broadcast_snapshot(*this, live_); }

void AppState::publish_snapshot() {
  std::lock_guard lock(liveMutex_);
  publish_locked();
}

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace

Result<std::shared_ptr<AppState>> app_state_new(ServerOptions options, std::shared_ptr<Runtime> runtime) {
  // 1. The persisted state.
  auto loaded = load_state(options.dataDir);
  if (!loaded.ok()) return Error(loaded.error());

  auto state = std::make_shared<AppState>();
  state->runtime = std::move(runtime);
  // 2. The stores.
  state->set_store(std::make_shared<StateStore>(loaded->path, std::move(loaded->state)));

  // 3. The Codex CLI probe.
  state->mock = options.mock;
  state->codexAvailable = options.mock ? true : probe_codex_cli();

  // 4. The Codex session history.
  std::vector<CodexTask> history;
  if (options.loadCodexHistory) {
    std::optional<std::filesystem::path> home = env_path("CODEX_HOME");
    if (!home) {
      if (auto h = env_path("HOME")) home = *h / ".codex";
    }
    if (home) {
      std::vector<std::filesystem::path> paths;
      scan_codex_sessions(*home / "sessions", 3, paths);
      history = read_codex_sessions(paths);
    }
  }

  // 5. The application-icon cache.
  {
    PersistentState copy = state->persisted();
    state->appIcons.set(deck::sync_app_icon_cache(options.dataDir, copy.deck.pages));
  }

  // 6. Screen packages and their secrets.
  auto packages = custom::load_screen_packages(options.dataDir);
  if (!packages.ok()) return Error(packages.error());
  auto secrets = custom::read_secret_store(options.dataDir);
  if (!secrets.ok()) return Error(secrets.error());
  state->customScreens.set(std::move(packages).value());
  state->secrets.set(std::move(secrets).value());

  // 7. The home directory of the agents' settings.
  if (options.homeDir) state->homeDir = *options.homeDir;
  else if (auto up = env_path("USERPROFILE")) state->homeDir = *up;

  // 8. The UI folder.
  state->uiDir = std::make_shared<ota::UiDirHolder>(ota::check_ui_overlay(options.dataDir, options.builtinUiDir));

  // 9. The update state.
  auto ota_state = ota::prepare_ota_state(options.dataDir, options.builtinUiDir, state->uiDir, options.network);
  if (!ota_state.ok()) return Error("OTA HTTP client", ota_state.error());
  state->ota = std::move(ota_state).value();

  // 10. The system sampler and the first sample.
  {
    SystemSampler sampler(options.systemRoot);
    state->system.set(sample_system_stats(sampler, std::nullopt));
    state->sampler.set(std::move(sampler));
  }

  // 11. The live state.
  LiveState& live = state->initial_live();
  live.updatedAt = now_ms();
  live.revision = 1;
  live.activeModel = options.mock ? "mock" : "";
  live.tasks = std::move(history);

  // 12. The built-in pixel icons.
  auto icons = deck::load_builtin_icons();
  if (!icons.ok()) return Error(icons.error());
  state->icons = std::move(icons).value();

  // 13. The general HTTP client.
  HttpClientOptions http_opts;
  http_opts.total_timeout = std::chrono::seconds(10);
  http_opts.user_agent = "Korvane/0.2.8";
  http_opts.max_addresses = 5;
  http_opts.allow_redirect = [](const std::string& url) { return custom::check_http_url(url); };
  auto http = HttpClient::create(std::move(http_opts));
  if (!http.ok()) return Error("HTTP client", http.error());
  state->http = std::move(http).value();

  // 14, 15. The change signal has no receivers yet; the broadcast channel refuses sends
  // until a session subscribes.
  state->broadcast = BroadcastChannel::create(128);

  state->options = std::move(options);
  return state;
}

}  // namespace kv::server
