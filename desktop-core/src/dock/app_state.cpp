#include "dock/app_state.hpp"

#include <cstdlib>

#include "agents/area.hpp"
#include "appsettings/area.hpp"
#include "base/outside_url.hpp"
#include "custom/area.hpp"
#include "deck/area.hpp"
#include "dock/health.hpp"
#include "dock/routes.hpp"
#include "dock/snapshot.hpp"
#include "link/area.hpp"
#include "news/area.hpp"
#include "ota/area.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "server/runtime.hpp"
#include "server/source_views.hpp"
#include "stocks/area.hpp"
#include "system/area.hpp"
#include "timers/area.hpp"
#include "todos/area.hpp"
#include "weather/area.hpp"

namespace kv::dock {

using server::AppState;

// The source-data table: every area adds the types it shows.
std::shared_ptr<const server::SourceViews> make_source_views() {
  auto views = std::make_shared<server::SourceViews>();
  system::register_source_views(*views);
  todos::register_source_views(*views);
  agents::register_source_views(*views);
  timers::register_source_views(*views);
  custom::register_source_views(*views);
  weather::register_source_views(*views);
  news::register_source_views(*views);
  stocks::register_source_views(*views);
  return views;
}

Result<std::shared_ptr<AppState>> app_state_new(server::ServerOptions options, std::shared_ptr<server::Runtime> runtime) {
  // The persisted state and the core.
  auto loaded = server::load_app_state(options, std::move(runtime));
  if (!loaded.ok()) return Error(loaded.error());
  std::shared_ptr<AppState> state = std::move(loaded).value();
  state->assembly.snapshotFrame = snapshot_frame_text;
  state->assembly.healthInfo = health_info;
  state->sourceViews = make_source_views();
  state->add_area(std::make_shared<StateAnswerCache>());

  // The Codex CLI probe and the session history.
  auto& agents = state->add_area(std::make_shared<agents::AgentsArea>());
  agents.codexAvailable = options.mock ? true : agents::probe_codex_cli();
  std::vector<CodexTask> history;
  if (options.loadCodexHistory) history = agents::load_codex_history();

  // The application-icon cache.
  auto& deck = state->add_area(std::make_shared<deck::DeckArea>());
  deck.appIcons.set(deck::sync_app_icon_cache(options.dataDir, state->persisted().deck.pages));

  // Screen packages and their secrets.
  auto& custom = state->add_area(std::make_shared<custom::CustomArea>());
  auto packages = custom::load_screen_packages(options.dataDir, *state->sourceViews);
  if (!packages.ok()) return Error(packages.error());
  auto secrets = custom::read_secret_store(options.dataDir);
  if (!secrets.ok()) return Error(secrets.error());
  // Values that an older version left in plain text are written protected at once rather
  // than at the next change; the load goes on when that write fails.
  if (secrets->plainValuesRead) {
    if (auto written = custom::write_secret_store(*secrets); !written.ok())
      server::report_operation_failure(written.error());
    secrets->plainValuesRead = false;
  }
  custom.screens.set(std::move(packages).value());
  custom.secrets.set(std::move(secrets).value());

  // The home directory of the agents' settings.
  if (options.homeDir) agents.homeDir = *options.homeDir;
  else if (auto home = platform::home_dir()) agents.homeDir = *home;

  // The UI folder and the update state.
  state->uiDir = std::make_shared<server::UiDirHolder>(ota::check_ui_overlay(options.dataDir, options.builtinUiDir));
  auto ota_state =
      ota::prepare_ota_state(options.dataDir, options.builtinUiDir, state->uiDir, options.network, state->runtime->outbound());
  if (!ota_state.ok()) return Error("OTA HTTP client", ota_state.error());
  state->add_area(std::move(ota_state).value());

  // The system sampler and the first sample.
  {
    SystemSampler sampler(options.systemRoot);
    SystemStats first = sample_system_stats(sampler, std::nullopt);
    auto& sys = state->add_area(std::make_shared<system::SystemArea>(std::move(sampler)));
    sys.stats.set(std::move(first));
  }

  // The live state.
  (void)state->change<std::monostate>({.publish = false}, [&](server::LiveState& live) -> server::Done {
    agents::CodexLive& codex = live.edit<agents::CodexLive>();
    codex.activeModel = options.mock ? "mock" : "";
    codex.tasks = std::move(history);
    return std::monostate{};
  });

  // The built-in pixel icons.
  auto icons = deck::load_builtin_icons();
  if (!icons.ok()) return Error(icons.error());
  deck.icons = std::move(icons).value();

  // The general HTTP client.
  server::HttpClientOptions http_opts;
  http_opts.total_timeout = std::chrono::seconds(10);
  http_opts.user_agent = "Korvane/0.2.8";
  http_opts.max_addresses = 5;
  http_opts.allow_redirect = [](const std::string& url) { return check_http_url(url); };
  // One engine for every outbound transfer of the program: the runtime's, which its stop
  // shuts down.
  auto http = server::HttpClient::create(std::move(http_opts), state->runtime->outbound());
  if (!http.ok()) return Error("HTTP client", http.error());
  state->http = std::move(http).value();

  state->add_area(std::make_shared<link::LinkArea>()).clientMessages = build_client_messages();
  // The desktop preferences.
  state->add_area(std::make_shared<appsettings::AppSettingsArea>(options.dataDir));
  // The data feeds: their kept data, empty, and their service addresses.
  state->add_area(std::make_shared<weather::WeatherFeed>());
  state->add_area(std::make_shared<news::NewsArea>());
  state->add_area(std::make_shared<stocks::StocksArea>());
  return state;
}

}  // namespace kv::dock
