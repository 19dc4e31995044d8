// The health body and the server's own endpoints (health, the bare snapshot, the latest
// system sample).
#pragma once

#include <string>

namespace kv::server {
class AppState;
class Router;
}  // namespace kv::server

namespace kv::dock {

// {"ok":true,"version":…,"port":…,"lanUrls":[…],"codexAvailable":…,"pairedDevices":…,
//  "glassesOnline":…,"relayUrl":…,"relayConnected":…,"dataDir":…,"activeFeeds":[…]}
std::string health_info(server::AppState& state);

// GET /api/health, /api/state, /api/system
void register_core_routes(server::Router& router);

}  // namespace kv::dock
