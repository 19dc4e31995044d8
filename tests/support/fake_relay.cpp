/*
 * Runs a loopback HTTP and WebSocket server on one io_context thread, while tests drive and
 * inspect it from their own threads. The accept loop starts a coroutine per connection, which
 * reads one request and either answers it or turns it into the room WebSocket. What arrives is
 * recorded under one mutex, and a condition variable wakes waiting test calls. Outgoing frames are
 * posted to the io thread and written one at a time. Tests should wait for the connection before
 * sending, because a new room empties the send queue.
 */
#include "support/fake_relay.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kvtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;

namespace {
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

struct FakeRelay::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  uint16_t port = 0;

  mutable std::mutex m;
  std::condition_variable cv;
  int createStatus = 200;
  std::string createBody = "{}";
  std::vector<std::string> createBodies;
  int upgradeStatus = 101;
  std::vector<Handshake> handshakes;
  std::deque<std::string> texts;
  size_t pings = 0;
  std::vector<std::string> pongs;
  uint64_t connections = 0;  // accepted room connections

  // Io-thread only: the current room connection and its write queue.
  std::shared_ptr<Ws> room;
  struct Out {
    enum Kind { Text, Ping, Close } kind;
    std::string data;
  };
  std::deque<Out> outbox;
  bool writing = false;

  // Beast allows only one outstanding write on a stream, so writing blocks further starts until a
  // completion handler clears it and calls pump again. Without a room, frames stay queued.
  void pump() {
    if (writing || outbox.empty() || !room) return;
    writing = true;
    Out o = std::move(outbox.front());
    outbox.pop_front();
    auto ws = room;
    auto* self = this;
    // Holding ws keeps the stream alive until the operation ends, even when room was reset or
    // replaced. The error is ignored, so the queue also moves on after a failed write.
    auto done = [self, ws](boost::system::error_code, auto&&...) {
      self->writing = false;
      self->pump();
    };
    if (o.kind == Out::Text) {
      // async_write does not copy its buffer, so the handler shares ownership of the text until
      // the write completes.
      auto text = std::make_shared<std::string>(std::move(o.data));
      ws->text(true);
      ws->async_write(asio::buffer(*text), [text, done](boost::system::error_code ec, size_t n) { done(ec, n); });
    } else if (o.kind == Out::Ping) {
      // ping_data holds at most 125 bytes, the WebSocket limit for a control frame's payload.
      ws->async_ping(websocket::ping_data(o.data), [done](boost::system::error_code ec) { done(ec); });
    } else {
      ws->async_close(websocket::close_code::normal, [done](boost::system::error_code ec) { done(ec); });
    }
  }

  // Callable from any thread, since only the posted handler touches the queue. Calls from one
  // thread keep their order, so a Close leaves after the texts queued before it.
  void enqueue(Out o) {
    auto* self = this;
    asio::post(io, [self, o = std::move(o)]() mutable {
      self->outbox.push_back(std::move(o));
      self->pump();
    });
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    auto* self = this;
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;

    if (websocket::is_upgrade(req)) {
      Handshake h;
      h.target = std::string(req.target());
      for (const auto& f : req) h.headers.emplace_back(lower(std::string(f.name_string())), std::string(f.value()));
      h.at = std::chrono::steady_clock::now();
      int status;
      {
        // One lock covers both steps, so each handshake gets the status in force when it was
        // recorded. Refused upgrades are recorded too: wait_handshakes counts them, wait_connected
        // does not.
        std::lock_guard lock(m);
        handshakes.push_back(std::move(h));
        status = upgradeStatus;
      }
      cv.notify_all();
      if (status != 101) {
        http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
        res.body() = "refused";
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        co_return;
      }
      auto ws = std::make_shared<Ws>(std::move(stream));
      // Beast calls this from within a read, so control frames are noticed only while the loop
      // below is reading. Beast answers Pings with Pongs itself.
      ws->control_callback([self](websocket::frame_type kind, std::string_view payload) {
        {
          std::lock_guard lock(self->m);
          if (kind == websocket::frame_type::ping) ++self->pings;
          else if (kind == websocket::frame_type::pong) self->pongs.emplace_back(payload);
        }
        self->cv.notify_all();
      });
      co_await ws->async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // The newest connection becomes the room and frames left in the queue are dropped.
      // connections rises only afterwards, so a send made once wait_connected has seen this
      // connection is not cleared here.
      room = ws;
      outbox.clear();
      writing = false;
      {
        std::lock_guard lock(m);
        ++connections;
      }
      cv.notify_all();
      for (;;) {
        beast::flat_buffer b;
        co_await ws->async_read(b, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        {
          std::lock_guard lock(m);
          texts.push_back(beast::buffers_to_string(b.data()));
        }
        cv.notify_all();
      }
      // A newer connection may have taken over: if A ends after B was accepted, room is B and must
      // stay.
      if (room == ws) room.reset();
      co_return;
    }

    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(false);
    if (req.method() == http::verb::post && req.target() == "/pair/create") {
      // The lock ends with this block, before the co_await below, so the mutex is not held while
      // the coroutine is suspended.
      std::lock_guard lock(m);
      createBodies.push_back(req.body());
      res.result(static_cast<http::status>(createStatus));
      res.body() = createBody;
      res.set(http::field::content_type, "application/json");
    } else {
      res.result(http::status::not_found);
    }
    cv.notify_all();
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  }

  // Ends when accept fails, which is what closing the acceptor in the destructor brings about.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(s)), asio::detached);
    }
  }

  // pred runs with m held, so it reads the fields directly and must not call a member that locks
  // m. On timeout the result is pred's last value.
  template <class Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, timeout, pred);
  }
};

// Port 0 lets the system choose a free port, read back after binding. The accept loop is spawned
// before the thread starts, because run() returns as soon as it has no work.
FakeRelay::FakeRelay() : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(ep);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  asio::co_spawn(s.io, impl_->accept_loop(), asio::detached);
  s.thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeRelay::~FakeRelay() {
  Impl* impl = impl_.get();
  // room belongs to the io thread, so closing is posted there. The closed socket fails the pending
  // read, which ends that connection's coroutine.
  asio::post(impl->io, [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    if (impl->room) beast::get_lowest_layer(*impl->room).socket().close(ec);
    impl->room.reset();
  });
  // Give the connections a moment to wind down, then stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  impl->io.stop();
  impl->thread.join();
  impl->room.reset();
}

uint16_t FakeRelay::port() const { return impl_->port; }
std::string FakeRelay::base() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeRelay::set_create_reply(int status, std::string body) {
  std::lock_guard lock(impl_->m);
  impl_->createStatus = status;
  impl_->createBody = std::move(body);
}

std::vector<std::string> FakeRelay::create_bodies() const {
  std::lock_guard lock(impl_->m);
  return impl_->createBodies;
}

void FakeRelay::set_upgrade_status(int status) {
  std::lock_guard lock(impl_->m);
  impl_->upgradeStatus = status;
}

std::vector<FakeRelay::Handshake> FakeRelay::handshakes() const {
  std::lock_guard lock(impl_->m);
  return impl_->handshakes;
}

bool FakeRelay::wait_handshakes(size_t n, std::chrono::milliseconds timeout) {
  return impl_->wait(timeout, [&] { return impl_->handshakes.size() >= n; });
}

bool FakeRelay::wait_connected(std::chrono::milliseconds timeout, size_t n) {
  return impl_->wait(timeout, [&] { return impl_->connections >= n; });
}

void FakeRelay::send_text(const std::string& text) { impl_->enqueue({Impl::Out::Text, text}); }
void FakeRelay::send_ping(const std::string& payload) { impl_->enqueue({Impl::Out::Ping, payload}); }
void FakeRelay::close_room() { impl_->enqueue({Impl::Out::Close, {}}); }

// Takes the oldest unread text. Texts from an earlier connection stay available after a reconnect.
std::optional<std::string> FakeRelay::recv_text(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->m);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->texts.empty(); })) return std::nullopt;
  std::string t = std::move(impl_->texts.front());
  impl_->texts.pop_front();
  return t;
}

// All receives share one deadline: with 1000 ms, an unwanted frame after 400 ms leaves about 600.
// A zero timeout returns nothing, even when a match is queued.
std::optional<std::string> FakeRelay::recv_type(const std::string& type, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Compares raw text, not parsed JSON: for hello the frame must start with {"type":"hello", so a
  // space after the colon or another key first means it is dropped.
  const std::string prefix = "{\"type\":\"" + type + "\"";
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto t = recv_text(left);
    if (!t) return std::nullopt;
    if (t->rfind(prefix, 0) == 0) return t;
  }
}

// A text queued before the call also breaks the quiet, and it is consumed. Pings and Pongs do not
// count.
bool FakeRelay::quiet_for(std::chrono::milliseconds time) { return !recv_text(time).has_value(); }

size_t FakeRelay::pings_received() const {
  std::lock_guard lock(impl_->m);
  return impl_->pings;
}

std::vector<std::string> FakeRelay::pongs_received() const {
  std::lock_guard lock(impl_->m);
  return impl_->pongs;
}

bool FakeRelay::wait_pings(size_t n, std::chrono::milliseconds timeout) {
  return impl_->wait(timeout, [&] { return impl_->pings >= n; });
}

bool FakeRelay::wait_pong(const std::string& payload, std::chrono::milliseconds timeout) {
  return impl_->wait(timeout, [&] {
    return std::find(impl_->pongs.begin(), impl_->pongs.end(), payload) != impl_->pongs.end();
  });
}

}  // namespace kvtest
