// Everything that runs in the server without a request, started in one place.
#pragma once

#include <memory>
#include <vector>

#include "server/app_state.hpp"

namespace kv::server {

// Starts the app-icon extraction, one relay client per paired device with a relay
// binding, and the nine loops; gives the loops' handles in their fixed order. Call from
// inside the server's runtime.
std::vector<TaskHandle> start_background_tasks(std::shared_ptr<AppState> state);

// The system tick: a fresh sample and "system.tick" every 2 seconds.
void spawn_system_tick_loop(std::shared_ptr<AppState> state, TaskHandle handle);
// The slower battery reading, every 30 seconds.
void spawn_system_stats_sampler(std::shared_ptr<AppState> state, TaskHandle handle);

}  // namespace kv::server
