// The Beast-based connections behind WsConn: a plain WebSocket stream and one over TLS.
#pragma once

#include <memory>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "link/ws_conn.hpp"

namespace kv::link {

using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using TlsWs = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// Largest message a peer may send (64 MiB).
inline constexpr size_t kWsMessageMax = 64u * 1024u * 1024u;
// Largest single frame a peer may send (16 MiB).
inline constexpr size_t kWsFrameMax = 16u * 1024u * 1024u;

// Applies the settings every connection shares: no time limits of the stream itself, the
// message limit, and whole messages sent as one frame. Call before the handshake.
void configure_ws(PlainWs& ws);
void configure_ws(TlsWs& ws);

// Takes over an open (handshake done) stream. Its executor must be a strand.
std::unique_ptr<WsConn> wrap_ws(PlainWs ws);
std::unique_ptr<WsConn> wrap_ws(TlsWs ws);

}  // namespace kv::link
