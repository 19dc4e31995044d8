// One WebSocket connection as the sessions use it, whatever carries it (a local upgraded
// connection, or the relay's outgoing one with or without TLS). All calls are made from
// the session's strand; one read and one send may be outstanding at the same time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kv::link {

// Largest message a peer may send (64 MiB).
inline constexpr size_t kWsMessageMax = 64u * 1024u * 1024u;
// Largest single frame a peer may send (16 MiB).
inline constexpr size_t kWsFrameMax = 16u * 1024u * 1024u;

struct WsFrame {
  enum class Kind { Text, Binary, End };
  Kind kind = Kind::End;
  std::string data;
};

class WsConn {
 public:
  virtual ~WsConn() = default;
  // The strand every operation of this connection runs on.
  virtual boost::asio::any_io_executor executor() = 0;
  // One text frame, written and flushed; false when the connection failed.
  virtual boost::asio::awaitable<bool> send_text(std::string_view text) = 0;
  // A Ping frame with an empty payload.
  virtual boost::asio::awaitable<bool> send_ping() = 0;
  // The next data frame (Ping and Pong frames are answered and skipped inside). End on a
  // Close frame, a read error or the end of the connection.
  virtual boost::asio::awaitable<WsFrame> read() = 0;
  // The largest message the peer may send from now on; a longer one (or a frame over the
  // frame limit) fails the connection with close code 1009. Connections that carry no
  // such limit ignore it.
  virtual void set_message_limit(size_t /*bytes*/) {}
  // Closes the TCP connection at once (no Close frame); pending operations end.
  virtual void shutdown() = 0;
};

}  // namespace kv::link
