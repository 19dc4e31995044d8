#include "link/area.hpp"

#include <chrono>
#include <thread>

#include "link/relay.hpp"

namespace kv::link {

void start_relay_clients(const std::shared_ptr<server::AppState>& state) {
  PersistentState copy = state->persisted();
  for (auto& device : copy.devices)
    if (device.relay) relay::start_relay_client(state, std::move(*device.relay));
}

void stop_relay_clients(server::AppState& state) {
  std::map<std::string, RelayClientEntry> clients;
  link_area(state).relayClients.with([&](std::map<std::string, RelayClientEntry>& table) { clients.swap(table); });
  for (auto& entry : clients) entry.second.handle.abort();
  // Each client ends its session on the runtime. A session still parked when the runtime
  // stops would stay so for good, holding the shared state: give them a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (auto& entry : clients)
    while (!entry.second.ended->load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace kv::link
