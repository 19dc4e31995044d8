// The background tasks of each area, wired in one place (background_wiring.cpp).
#pragma once

#include <functional>
#include <memory>

#include "server/app_state.hpp"

namespace kv::server {

using LoopSpawner = std::function<void(std::shared_ptr<AppState>, TaskHandle)>;

// Holds one optional starter per background slot. start_background_tasks tests each of them: an
// empty extraction or relay hook is skipped, and an empty loop slot gets an idle loop instead, so
// a slot may be left unset.
struct BackgroundHooks {
  std::function<void(std::shared_ptr<AppState>)> spawn_app_icon_extraction;
  std::function<void(std::shared_ptr<AppState>, RelayBinding)> start_relay_client;
  LoopSpawner system_tick_loop;
  LoopSpawner system_stats_sampler;
  LoopSpawner agents_loop;
  LoopSpawner weather_refresh_loop;
  LoopSpawner stocks_refresh_loop;
  LoopSpawner news_refresh_loop;
  LoopSpawner timer_tick_loop;
  LoopSpawner custom_data_loop;
  LoopSpawner ota_auto_check_loop;
};

const BackgroundHooks& background_hooks();

}  // namespace kv::server
