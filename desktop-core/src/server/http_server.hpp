// The HTTP listener and serve loop (the header layers around the router, the body limit,
// keep-alive, WebSocket hand-off, graceful stop) and the server task that runs it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.hpp"
#include "server/app_state.hpp"

namespace kv::server {

class Router;
class Runtime;

// The guard's refusal text.
inline constexpr const char* kLocalOnlyMessage = "请在运行 Korvane 的电脑上操作";
// The 421 refusal of a request whose Host names another machine (a page on another name
// whose address was made to point here, as after DNS rebinding).
inline constexpr const char* kForeignHostMessage = "请通过 localhost 或这台电脑的地址访问 Korvane";

// "端口 {port} 已被占用或无法监听：{error}\n\n眼镜依赖固定端口 {port}，…"
std::string port_unavailable_message(uint16_t port, const std::string& error);

// A one-time notification: whoever holds it may give it once; the server task waits on it.
class ShutdownSignal {
 public:
  void notify();
  bool notified() const;
  void wait();
  // False when the time ran out before the notification.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

// What the serve loop grants peers before they have proven anything.
struct HttpLimits {
  // A request head (a WebSocket upgrade request included) must arrive whole within this,
  // counted from the connection's start or, on a kept-alive connection, from the first
  // byte of the next request.
  std::chrono::milliseconds headTimeout{10000};
  // Connections from other machines served at once; more are closed at once. Loopback
  // connections are never counted or refused.
  size_t maxRemoteConnections = 256;
  // Of those, connections from any one address.
  size_t maxConnectionsPerRemote = 32;
  // A request body from another machine must arrive whole within this of its head.
  std::chrono::milliseconds remoteBodyTimeout{10000};
};

class HttpServer {
 public:
  // Creates the listener on address:port, with the longest queue of pending connections
  // the system grants. Port 0 lets the system choose. Once started, the listener accepts
  // on a thread of its own and hands each connection to the runtime's contexts in turn.
  // The error is the port message of port_unavailable_message.
  static Result<std::unique_ptr<HttpServer>> bind(Runtime& runtime, const std::string& address, uint16_t port);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port actually bound.
  uint16_t port() const;
  // Connections the server counts for the peer address `address` (an IP literal); loopback
  // peers are never counted.
  size_t connections_from(const std::string& address) const;
  // Starts accepting; every connection is served on the runtime with the router.
  void start(std::shared_ptr<AppState> state, std::shared_ptr<Router> router);
  // Replaces the limits; call before start.
  void set_limits(HttpLimits limits);
  // Graceful stop: no new connections; idle connections are closed, requests in progress
  // finish, WebSocket sessions are cancelled; returns when all are gone (or after a
  // bounded wait). Call from outside the runtime's threads. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Everything the server task takes over when it starts.
struct ServerTask {
  ServerOptions options;                  // the port is replaced by the one bound
  std::unique_ptr<HttpServer> listener;   // bound, not yet started
  std::shared_ptr<Runtime> runtime;       // running
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kv::server
