// The health body shared by GET /api/health and the bare server's answer at "/".
#pragma once

#include <string>

namespace kv::server {

class AppState;

// {"ok":true,"version":…,"port":…,"lanUrls":[…],"codexAvailable":…,"pairedDevices":…,
//  "glassesOnline":…,"relayUrl":…,"relayConnected":…,"dataDir":…,"activeFeeds":[…]}
std::string health_info(AppState& state);

}  // namespace kv::server
