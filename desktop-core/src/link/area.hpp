// The glasses link's own state (the relay clients it runs) and what it gives the assembly.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "base/locked.hpp"
#include "server/app_state.hpp"

namespace kv::server {
class Router;
}

namespace kv::link {

// A running relay client: its handle and the flag it raises when it has ended.
struct RelayClientEntry {
  server::TaskHandle handle;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

struct LinkArea {
  // One running relay client per room id.
  Locked<std::map<std::string, RelayClientEntry>> relayClients;
};

inline LinkArea& link_area(const server::AppState& state) { return state.area<LinkArea>(); }

// Starts one relay client per paired device with a relay binding.
void start_relay_clients(const std::shared_ptr<server::AppState>& state);
// Stops every relay client (at shutdown) and waits up to a second for them to end; not
// to be called on a runtime thread.
void stop_relay_clients(server::AppState& state);

// /api/pair/claim, /api/pair/generate, /ws/glasses, /ws/ui
void register_routes(server::Router& router);

}  // namespace kv::link
