// The small operations every session rests on: the registry of local glasses connections
// (the local half of "glassesOnline"), the guard that undoes a session's traces, the
// device-token check, sending one message or a fresh snapshot, toasts, the deck-action task
// and the clock of "pong".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "link/area.hpp"
#include "link/channels.hpp"
#include "link/ws_conn.hpp"
#include "server/app_state.hpp"
#include "server/messages.hpp"

namespace kv::link {

inline constexpr uint64_t kToastMs = 2400;

// Adds (present) or removes the id; publishes a snapshot when the set changed.
void register_connection(server::AppState& state, const ConnectionId& id, bool present);
// Voids the connection's pending pairing codes and removes the id (a snapshot if it was there).
void unregister_connection(server::AppState& state, const ConnectionId& id);

class ConnectionGuard {
 public:
  ConnectionGuard(std::shared_ptr<server::AppState> state, ConnectionId id)
      : state_(std::move(state)), id_(id) {}
  ~ConnectionGuard() { release(); }
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
  void release() {
    if (state_) unregister_connection(*state_, id_);
    state_.reset();
  }

 private:
  std::shared_ptr<server::AppState> state_;
  ConnectionId id_;
};

// Whether the token is the device token of a paired device. Compared in constant time
// against every device; an empty token (given or stored) never matches.
bool check_device_token(const std::optional<std::string>& token, server::AppState& state);
bool token_matches_any(std::string_view token, const std::vector<std::string_view>& stored);

server::Toast toast_message(server::ToastLevel level, std::string text);

// UTC milliseconds since the Unix epoch.
int64_t now_millis();

// Writes the message and sends it.
template <server::MessageRecord M>
boost::asio::awaitable<bool> send_message(WsConn& conn, const M& message) {
  const std::string text = server::write_message(message);
  const bool ok = co_await conn.send_text(text);
  co_return ok;
}
// Builds a fresh snapshot, records its revision as the last sent one, then sends it.
boost::asio::awaitable<bool> send_snapshot(WsConn& conn, server::AppState& state, uint64_t& lastRevision);

// Runs the slot's action on a task of its own and puts "deck.result" into the place.
void spawn_deck_invoke_task(std::string slotId, std::shared_ptr<server::AppState> state,
                            DeckQueue::Reservation place);

}  // namespace kv::link
