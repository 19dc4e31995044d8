// The insides of the HTTP server shared by its files: a connection's bookkeeping and the
// server's state (server/http_server.cpp: the listener, the hand-off and the stop;
// http_limits.cpp: the caps on other machines' connections; http_session.cpp: the
// requests of one connection).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "server/burst_release.hpp"
#include "server/http.hpp"
#include "server/http_server.hpp"
#include "server/peer_table.hpp"

namespace kv::server {

namespace asio = boost::asio;
namespace beast = boost::beast;

// One accepted connection, from its accept until its request loop or its WebSocket session
// has ended.
struct Connection {
  Connection(asio::any_io_executor ex, uint64_t i, std::optional<asio::ip::address> peer)
      : executor(std::move(ex)), id(i), remote(peer.has_value()), remotePeer(std::move(peer)) {}
  // The connection's io_context: one thread runs it, so its handlers never overlap. An
  // upgraded connection moves to a session context once; the executor and the flags
  // below are read and written under `m`.
  asio::any_io_executor executor;
  const uint64_t id;
  const bool remote;
  const std::optional<asio::ip::address> remotePeer;  // the other machine's address
  asio::cancellation_signal cancel;         // the request loop's, used on its context only
  asio::cancellation_signal sessionCancel;  // the WebSocket session's, on the session context only
  bool busy = false;                        // a request is being answered (context only)
  bool stopping = false;                    // context only
  std::mutex m;
  bool handedOff = false;    // the connection belongs to a WebSocket session now
  bool loopDone = false;     // the request loop has ended
  bool sessionDone = false;  // the session has ended
};

// Whether the peer is this machine (a loopback address, IPv4 seen through IPv6 included).
bool is_local_peer(const std::optional<tcp::endpoint>& peer);

// The server's state, shared by the listener, its connections and their sessions.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(Runtime& rt) : runtime(rt), acceptor(acceptIo) {}
  ~Impl() {
    if (!acceptThread.joinable()) return;
    if (acceptThread.get_id() == std::this_thread::get_id()) acceptThread.detach();
    else acceptThread.join();
  }

  Runtime& runtime;
  // The listener has a thread of its own, so that accepting never waits behind a request.
  asio::io_context acceptIo{1};
  std::thread acceptThread;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  std::shared_ptr<AppState> state;
  std::shared_ptr<Router> router;

  std::mutex m;
  std::condition_variable cv;
  std::map<uint64_t, std::shared_ptr<Connection>> connections;
  uint64_t nextId = 0;
  HttpLimits limits;
  PeerTable peers;  // under m
  std::shared_ptr<BurstRelease> burst;  // set by start()
  bool started = false;
  bool stopping = false;
  bool acceptLoopRunning = false;

  class Session;
  asio::awaitable<void> accept_loop();
  // Whether an accepted connection may be served: false when it is to be dropped before
  // anything is read (gone already, or over a cap). `remote` is then the address of a peer
  // on another machine, counted until forget().
  bool admit(const tcp::socket& socket, std::optional<asio::ip::address>& remote);
  asio::awaitable<void> session(std::shared_ptr<Connection> conn, tcp::socket socket);
  void spawn_session(tcp::socket socket, std::optional<asio::ip::address> remote);
  // Runs the WebSocket session of an upgraded connection on the stream's context; the
  // connection stays counted until the session ends.
  void hand_off(const std::shared_ptr<Connection>& conn, beast::tcp_stream stream, HttpRequest req,
                std::optional<tcp::endpoint> peer, const UpgradeHandler& upgrade);
  // Tells a connection to end: gently (a request being answered may finish first) or at
  // once. Runs on the connection's context, wherever it is then.
  void cancel_connection(const std::shared_ptr<Connection>& c, bool gently);
  void forget(const Connection& c);
  void stop();
};

}  // namespace kv::server
