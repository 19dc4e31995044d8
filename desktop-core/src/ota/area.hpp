// What the updater gives the assembly: its endpoints under /api/ota/ and the automatic
// check loop. Its state is the OtaState slot made while the server state is built.
#pragma once

#include <memory>

#include "ota/ota_state.hpp"
#include "server/app_state.hpp"

namespace kv::server {
class Router;
}

namespace kv::ota {

inline OtaState& ota_area(const server::AppState& state) { return state.area<OtaState>(); }

// GET /api/ota/status, PUT /api/ota/settings, POST /api/ota/check, /apply and /restart.
void register_routes(server::Router& router);

// The automatic check: 5 s after the start, then every 4 hours, until the stop.
void spawn_auto_check_loop(std::shared_ptr<server::AppState> state, server::TaskHandle handle);

}  // namespace kv::ota
