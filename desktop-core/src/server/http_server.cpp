// The listener of the local server on Boost.Beast: binding, the accept loop on a thread of
// its own, the connections in progress, the hand-off of upgraded ones to a session
// context, and the graceful stop. The requests of a connection: server/http_session.cpp.
#include "server/http_server.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "platform/network.hpp"
#include "server/http_server_impl.hpp"
#include "server/runtime.hpp"
#include "server/task_end.hpp"

namespace kv::server {

using namespace std::chrono_literals;

std::string port_unavailable_message(uint16_t port, const std::string& error) {
  const std::string p = std::to_string(port);
  return "端口 " + p + " 已被占用或无法监听：" + error + "\n\n眼镜依赖固定端口 " + p +
         "，请先退出占用该端口的程序（例如另一个 Korvane）后再打开。";
}

// ---- shutdown signal ---------------------------------------------------------------------

void ShutdownSignal::notify() {
  {
    std::lock_guard lock(m_);
    set_ = true;
  }
  cv_.notify_all();
}

bool ShutdownSignal::notified() const {
  std::lock_guard lock(m_);
  return set_;
}

void ShutdownSignal::wait() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return set_; });
}

bool ShutdownSignal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return set_; });
}

// ---- the listener ------------------------------------------------------------------------------

namespace {

constexpr auto kStopWait = 10s;  // requests in progress may finish within this

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::bind(Runtime& runtime, const std::string& address, uint16_t port) {
  auto impl = std::make_shared<Impl>(runtime);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return Error(port_unavailable_message(port, ec.message()));
  tcp::endpoint ep(addr, port);
  impl->acceptor.open(ep.protocol(), ec);
  // On Linux this only lets the port be taken again while old connections linger in
  // TIME_WAIT; a second listener on the same port is still refused.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(platform::listen_backlog(), ec);
  if (ec) return Error(port_unavailable_message(port, ec.message()));
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return Error(ec.message());
  impl->port = local.port();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() {
  if (impl_) impl_->stop();
}

uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::start(std::shared_ptr<AppState> state, std::shared_ptr<Router> router) {
  {
    std::lock_guard lock(impl_->m);
    if (impl_->started) return;
    impl_->started = true;
    impl_->acceptLoopRunning = true;
    impl_->state = std::move(state);
    impl_->router = std::move(router);
    impl_->burst = std::make_shared<BurstRelease>(impl_->runtime);
  }
  auto impl = impl_;
  asio::co_spawn(impl->acceptIo, impl->accept_loop(), task_end([impl] {
                   std::lock_guard lock(impl->m);
                   impl->acceptLoopRunning = false;
                   impl->cv.notify_all();
                 }));
  // The loop is the context's only work: the thread ends with it.
  impl->acceptThread = std::thread([impl = impl.get()] { impl->acceptIo.run(); });
}

void HttpServer::stop() { impl_->stop(); }

void HttpServer::Impl::stop() {
  std::vector<std::shared_ptr<Connection>> conns;
  bool accepting = false;
  std::shared_ptr<BurstRelease> release;
  {
    std::lock_guard lock(m);
    if (stopping) return;
    stopping = true;
    accepting = started;
    release = burst;
    for (auto& [id, c] : connections) conns.push_back(c);
  }
  if (release) release->stop();
  if (accepting) {
    // Closed on the listener's own thread, which then ends.
    auto self = shared_from_this();
    asio::post(acceptor.get_executor(), [self] {
      boost::system::error_code ec;
      self->acceptor.close(ec);
    });
  } else {
    // Never started: no thread runs the listener's context.
    boost::system::error_code ec;
    acceptor.close(ec);
  }
  for (auto& c : conns) cancel_connection(c, true);
  std::unique_lock lock(m);
  auto done = [&] { return connections.empty() && !acceptLoopRunning; };
  if (cv.wait_for(lock, kStopWait, done)) {
    lock.unlock();
    if (acceptThread.joinable() && acceptThread.get_id() != std::this_thread::get_id()) acceptThread.join();
    return;
  }
  // Requests still running after the grace period are cancelled too.
  for (auto& entry : connections) {
    cancel_connection(entry.second, false);
  }
  cv.wait_for(lock, 2s, done);
}

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  auto self = shared_from_this();
  asio::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::any_io_executor(runtime.connection_io().get_executor()),
                                                      asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(m);
      if (stopping || !acceptor.is_open()) break;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      // Out of descriptors and the like: wait a little instead of spinning.
      backoff.expires_after(100ms);
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    std::optional<asio::ip::address> remote;
    if (!admit(socket, remote)) {
      // Gone already, or over a cap: the peer is dropped before anything is read.
      boost::system::error_code cec;
      socket.close(cec);
      continue;
    }
    spawn_session(std::move(socket), std::move(remote));
  }
}

void HttpServer::Impl::spawn_session(tcp::socket socket, std::optional<asio::ip::address> remote) {
  std::shared_ptr<Connection> conn;
  size_t open_now = 0;
  {
    std::lock_guard lock(m);
    if (stopping) {
      if (remote) peers.release(*remote);
      return;
    }
    conn = std::make_shared<Connection>(socket.get_executor(), nextId++, std::move(remote));
    connections.emplace(conn->id, conn);
    open_now = connections.size();
  }
  burst->connection_opened(open_now);
  auto self = shared_from_this();
  spawn_cancellable(conn->executor, conn->cancel.slot(), session(conn, std::move(socket)), task_end([self, conn] {
                      bool handed_off = false;
                      {
                        std::lock_guard lock(conn->m);
                        conn->loopDone = true;
                        handed_off = conn->handedOff;
                      }
                      if (!handed_off) self->forget(*conn);
                    }));
}

void HttpServer::Impl::hand_off(const std::shared_ptr<Connection>& conn, beast::tcp_stream stream, HttpRequest req,
                                std::optional<tcp::endpoint> peer, const UpgradeHandler& upgrade) {
  auto ex = stream.get_executor();
  auto op = upgrade(state, std::move(stream), std::move(req), std::move(peer));
  {
    std::lock_guard lock(conn->m);
    conn->executor = ex;
    conn->handedOff = true;
  }
  auto self = shared_from_this();
  spawn_cancellable(ex, conn->sessionCancel.slot(), std::move(op), task_end([self, conn] {
                      {
                        std::lock_guard lock(conn->m);
                        conn->sessionDone = true;
                      }
                      self->forget(*conn);
                    }));
}

void HttpServer::Impl::cancel_connection(const std::shared_ptr<Connection>& c, bool gently) {
  asio::any_io_executor ex;
  bool handed_off = false;
  {
    std::lock_guard lock(c->m);
    ex = c->executor;
    handed_off = c->handedOff;
  }
  auto self = shared_from_this();
  if (handed_off) {
    // A session has no request in progress: it ends at once.
    asio::post(ex, [c] {
      {
        std::lock_guard lock(c->m);
        if (c->sessionDone) return;
      }
      c->sessionCancel.emit(asio::cancellation_type::terminal);
    });
    return;
  }
  asio::post(ex, [self, c, gently] {
    {
      std::lock_guard lock(c->m);
      if (c->handedOff) {
        // Moved on in the meantime: tell it where it is now.
        self->cancel_connection(c, gently);
        return;
      }
      if (c->loopDone) return;
    }
    if (gently) {
      c->stopping = true;
      if (c->busy) return;
    }
    c->cancel.emit(asio::cancellation_type::terminal);
  });
}

void HttpServer::Impl::forget(const Connection& c) {
  size_t open_now = 0;
  {
    std::lock_guard lock(m);
    if (c.remotePeer) peers.release(*c.remotePeer);
    connections.erase(c.id);
    open_now = connections.size();
    cv.notify_all();
  }
  burst->connection_closed(open_now);
}

}  // namespace kv::server
