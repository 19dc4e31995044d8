// Opening WebSocket connections: taking over an upgraded local connection, and dialling
// out (with or without TLS). Every connection opened here shares the same settings: no
// time limits of the stream itself, the message limit, whole messages sent as one frame.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "link/ws_conn.hpp"
#include "server/http.hpp"

namespace boost::asio::ssl {
class context;
}

namespace kv::link {

// Answers the upgrade request on the stream (whose executor is a strand) and takes the
// connection over; null when the handshake failed (the WebSocket layer has answered a
// malformed upgrade itself).
boost::asio::awaitable<std::unique_ptr<WsConn>> accept_ws(boost::beast::tcp_stream stream,
                                                          const server::HttpRequest& request);

struct WsDialTarget {
  std::string host;         // the name or address to connect to (an IPv6 literal without brackets)
  std::string port;
  std::string host_header;  // the Host of the handshake
  std::string target;       // path and query
};

struct WsDialOutcome {
  std::unique_ptr<WsConn> conn;  // set when the connection is open
  // A complete HTTP reply refused the upgrade with this status.
  std::optional<unsigned> refused_status;
  // The step that failed ("resolve", "connect", "TLS", "handshake") and its error.
  std::string failed_step;
  boost::system::error_code error;
};

// One outgoing connection attempt. The handshake sends only the headers the protocol
// requires (no user agent, origin or extensions). With TLS, the peer's certificate is
// checked against the context's trusted roots and the host name, which also goes out as
// the server name (unless the host is an address).
class WsDial {
 public:
  // `tls`, when given, must outlive the attempt.
  static std::shared_ptr<WsDial> create(boost::asio::any_io_executor ex, boost::asio::ssl::context* tls);
  virtual ~WsDial() = default;

  // Runs the steps in turn; `stopped` is asked before each one, and a true answer ends the
  // attempt with neither a connection nor an error.
  virtual boost::asio::awaitable<WsDialOutcome> run(WsDialTarget target, std::function<bool()> stopped) = 0;
  // Ends the attempt under way at once (its pending step fails); nothing once it has ended.
  // Called on the attempt's executor.
  virtual void cancel() = 0;
};

}  // namespace kv::link
