// The relay: glasses that are not on the desktop's network reach it through a room of an
// outside relay service. One client task per paired device with a relay binding keeps an
// outgoing WebSocket to its room, reconnecting by itself, and runs one relay session at a
// time over it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "link/ws_conn.hpp"
#include "server/app_state.hpp"
#include "storage/records.hpp"

namespace kv::relay {

// The built-in relay address (used when KORVANE_RELAY_URL is not set).
inline constexpr const char* kDefaultRelayBase = "https://relay.korvane.app";

// The rules of resolve_relay_base (link/area.hpp) for a given value (nullptr: the variable
// is not set).
std::optional<std::string> resolve_relay_base_value(const char* value);

// The WebSocket form of a binding's stored address (https → wss, http → ws).
std::string relay_ws_base(std::string_view url);
// "{base}/ws/room/{roomId}?role=desktop&token={token}", room id and token percent-encoded.
std::string relay_room_url(std::string_view wsBase, const RelayBinding& binding);

// Starts the room's client task and records it in the relay-client table; an older task of
// the same room is cancelled.
void start_relay_client(std::shared_ptr<server::AppState> state, RelayBinding binding);

// The relay-connection set (rooms with a session) and the relay-presence set (rooms whose
// glasses are present); a change publishes one snapshot.
void set_connection_state(server::AppState& state, const std::string& roomId, bool connected);
void set_connection_presence(server::AppState& state, const std::string& roomId, bool present);

// Times of the client and its sessions. Tests shorten them.
struct RelayTiming {
  std::chrono::milliseconds firstDelay{1000};
  std::chrono::milliseconds maxDelay{30000};
  std::chrono::milliseconds keepAlive{30000};
  std::chrono::milliseconds attemptLimit{20000};
};
RelayTiming relay_timing();
void set_relay_timing(RelayTiming timing);

// How a running client task is told to stop. Lives on the task's strand: `stopped` is set
// and `onStop` (whatever the task is waiting for) runs there.
struct RelayStop {
  bool stopped = false;
  std::function<void()> onStop;
};

// One connected session with a room; returns when it has ended.
boost::asio::awaitable<void> run_relay_session(std::unique_ptr<link::WsConn> conn,
                                               std::shared_ptr<server::AppState> state, const RelayBinding& binding,
                                               std::shared_ptr<RelayStop> stop = nullptr);

}  // namespace kv::relay
