// The glasses link's own state (the relay clients it runs, its part of the live record)
// and what it gives the assembly and the program (the relay address it is started with).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/locked.hpp"
#include "server/app_state.hpp"

namespace kv::server {
class ClientMessages;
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
  // The kinds of client messages the areas carry out, set by the assembly.
  std::shared_ptr<const server::ClientMessages> clientMessages;
};

inline LinkArea& link_area(const server::AppState& state) { return state.area<LinkArea>(); }

class PairingChannel;

// The id of one local WebSocket session.
using ConnectionId = std::array<unsigned char, 16>;

// A pending pairing code.
struct PendingPairCode {
  int64_t expiresAt = 0;
  std::string deviceName;
  // Valid while the monotonic clock is before this instant.
  std::chrono::steady_clock::time_point expiry{};
  // The requesting session (codes asked for with "pair.request"); absent for codes made by
  // POST /api/pair/generate. deviceName above is the requester's name.
  std::optional<ConnectionId> requesterConnection;
  std::shared_ptr<PairingChannel> requesterChannel;
};

// The link's part of the live record.
struct LinkLive {
  std::map<std::string, PendingPairCode> pairingCodes;
  // Failed "pair.join" claims since the codes without a requester were last voided.
  uint32_t failedPairJoins = 0;
  // The local glasses sessions that are let in.
  std::set<ConnectionId> connections;
  // The relay rooms with a session, and those whose glasses are present.
  std::set<std::string> relayPresence;
  std::set<std::string> glassesPresence;
};

// The glasses online (local sessions and relay rooms with their glasses present) and
// whether a relay room has a session, as the snapshot and the health body show them.
inline uint64_t glasses_online(const server::LiveState& live) {
  const LinkLive& link = live.part<LinkLive>();
  return link.connections.size() + link.glassesPresence.size();
}
inline bool relay_connected(const server::LiveState& live) { return !live.part<LinkLive>().relayPresence.empty(); }

// Starts one relay client per paired device with a relay binding.
void start_relay_clients(const std::shared_ptr<server::AppState>& state);
// Stops every relay client (at shutdown) and waits up to a second for them to end; not
// to be called on a runtime thread.
void stop_relay_clients(server::AppState& state);

// /api/pair/claim, /api/pair/generate, /ws/glasses, /ws/ui
void register_routes(server::Router& router);

}  // namespace kv::link

namespace kv::relay {

// The relay address from KORVANE_RELAY_URL: the default when unset, none when switched off
// ("off", "none", "disabled", blank) or not an http(s)/ws(s) address with a host.
std::optional<std::string> resolve_relay_base();

}  // namespace kv::relay
