#include "link/area.hpp"

#include "link/relay.hpp"

namespace kv::link {

void start_relay_clients(const std::shared_ptr<server::AppState>& state) {
  PersistentState copy = state->persisted();
  for (auto& device : copy.devices)
    if (device.relay) relay::start_relay_client(state, std::move(*device.relay));
}

void stop_relay_clients(server::AppState& state) {
  link_area(state).relayClients.with([](std::map<std::string, server::TaskHandle>& clients) {
    for (auto& entry : clients) entry.second.abort();
    clients.clear();
  });
}

}  // namespace kv::link
