// The life of one local WebSocket connection (/ws/glasses or /ws/ui) after its upgrade:
// snapshots and broadcast messages out, client messages in, the pairing gate, the deck
// action queue and the glasses count while it lives.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "link/ws_conn.hpp"
#include "server/app_state.hpp"

namespace kv::link {

enum class EndpointKind { Glasses, Ui };

// Largest message a session that is neither local nor paired may send (64 KiB); paired and
// local sessions may send up to the connection's own limit.
inline constexpr size_t kUnpairedMessageMax = 64u * 1024u;

// Runs the session until it ends; run it on the connection's strand. Cancelling the
// awaiting task ends the session.
boost::asio::awaitable<void> run_ws_session(std::unique_ptr<WsConn> conn, std::shared_ptr<server::AppState> state,
                                            EndpointKind kind, bool paired, bool local);

}  // namespace kv::link
