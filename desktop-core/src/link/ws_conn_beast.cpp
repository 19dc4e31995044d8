// The one place that knows Beast's WebSocket streams: the connections behind WsConn (a
// plain stream and one over TLS), accepting upgrades and dialling out.
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "link/ws_frame_guard.hpp"
#include "link/ws_open.hpp"

namespace kv::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

// An accepted connection as the WebSocket layer sees it: the TCP stream, with the client's
// frames checked on their way in (ClientFrames) and the layer's Close echo set right on
// its way out (ServerFrames, from the end of the handshake on).
class GuardedStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  explicit GuardedStream(beast::tcp_stream next) : next_(std::move(next)) {}

  executor_type get_executor() { return next_.get_executor(); }
  beast::tcp_stream& next_layer() { return next_; }
  const beast::tcp_stream& next_layer() const { return next_; }
  // The handshake's answer has been written: every later write is a frame.
  void start_frames() { framesOut_ = true; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return asio::async_compose<Handler, void(boost::system::error_code, size_t)>(ReadOp<MutableBuffers>{*this, buffers},
                                                                                 handler, next_);
  }
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return asio::async_compose<Handler, void(boost::system::error_code, size_t)>(
        WriteOp<ConstBuffers>{*this, buffers}, handler, next_);
  }

 private:
  // Hands on the checked bytes; reads more when there are none. Straight into the caller's
  // buffers while inside a payload with nothing held back.
  template <class MutableBuffers>
  struct ReadOp {
    GuardedStream& s;
    MutableBuffers buffers;
    enum class Step { Start, Held, Direct, Hand } step = Step::Start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t n = 0) {
      if (step == Step::Start) {
        if (!s.in_.ready().empty()) {
          // Completed from here, but never inside the initiating call.
          step = Step::Hand;
          asio::post(s.next_.get_executor(), std::move(self));
          return;
        }
        read_more(self);
        return;
      }
      if (step == Step::Direct) {
        if (!ec) s.in_.pass_direct(n);
        self.complete(ec, n);
        return;
      }
      if (step == Step::Held) {
        if (ec) {
          self.complete(ec, 0);
          return;
        }
        s.in_.push(s.scratch_.data(), n);
        if (s.in_.ready().empty()) {
          read_more(self);
          return;
        }
      }
      const std::string_view ready = s.in_.ready();
      const size_t copied = asio::buffer_copy(buffers, asio::buffer(ready.data(), ready.size()));
      s.in_.consume(copied);
      self.complete({}, copied);
    }

    template <class Self>
    void read_more(Self& self) {
      const uint64_t room = s.in_.direct_room();
      if (room > 0) {
        step = Step::Direct;
        const auto most = static_cast<size_t>(std::min<uint64_t>(room, asio::buffer_size(buffers)));
        s.next_.async_read_some(beast::buffers_prefix(most, buffers), std::move(self));
        return;
      }
      step = Step::Held;
      s.next_.async_read_some(asio::buffer(s.scratch_), std::move(self));
    }
  };

  template <class ConstBuffers>
  struct WriteOp {
    GuardedStream& s;
    ConstBuffers buffers;
    bool started = false;
    bool followed = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t n = 0) {
      if (started) {
        if (followed && !ec) s.out_.written(n);
        self.complete(ec, n);
        return;
      }
      started = true;
      followed = s.framesOut_;
      if (followed) {
        std::array<char, ServerFrames::kPeek> peek;
        const size_t got = asio::buffer_copy(asio::buffer(peek), buffers);
        if (s.out_.wants_patch(std::string_view(peek.data(), got))) {
          // A Close frame (at most 127 bytes): sent from a copy set right.
          const size_t size = asio::buffer_copy(asio::buffer(s.patched_), buffers);
          s.out_.patch(s.patched_.data(), size);
          s.next_.async_write_some(asio::buffer(s.patched_.data(), size), std::move(self));
          return;
        }
      }
      s.next_.async_write_some(buffers, std::move(self));
    }
  };

  beast::tcp_stream next_;
  ClientFrames in_;
  ServerFrames out_;
  bool framesOut_ = false;
  std::vector<char> scratch_ = std::vector<char>(16384);
  std::array<char, 128> patched_{};
};

// Closing goes to the TCP stream itself (what is read then is thrown away).
template <class TeardownHandler>
void async_teardown(beast::role_type role, GuardedStream& s, TeardownHandler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<TeardownHandler>(handler));
}

using AcceptedWs = websocket::stream<GuardedStream>;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Ws>
void configure(Ws& ws) {
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = websocket::stream_base::none();
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.read_message_max(kWsMessageMax);
  ws.auto_fragment(false);
}

template <class Ws>
class BeastConn final : public WsConn {
 public:
  explicit BeastConn(Ws ws) : ws_(std::move(ws)) {}

  asio::any_io_executor executor() override { return ws_.get_executor(); }

  asio::awaitable<bool> send_text(std::string_view text) override {
    boost::system::error_code ec;
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text.data(), text.size()), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  asio::awaitable<bool> send_ping() override {
    boost::system::error_code ec;
    const websocket::ping_data empty;
    co_await ws_.async_ping(empty, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  void set_message_limit(size_t bytes) override { limit_ = bytes == 0 ? 1 : bytes; }

  // Reads the message piece by piece. The stream checks its message limit against each
  // frame header as the header arrives, with the part of the message already read counted;
  // setting that limit to what was read plus the smaller of the frame limit and the room
  // left refuses a frame over the frame limit and a message over the message limit alike,
  // each with close code 1009.
  asio::awaitable<WsFrame> read() override {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    WsFrame f;
    for (;;) {
      const size_t have = buffer.size();
      const size_t room = limit_ > have ? limit_ - have : 0;
      ws_.read_message_max(have + std::min(room, kWsFrameMax));
      co_await ws_.async_read_some(buffer, kReadChunk, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return f;
      if (ws_.is_message_done()) break;
    }
    f.kind = ws_.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary;
    f.data = beast::buffers_to_string(buffer.data());
    co_return f;
  }

  void shutdown() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  static constexpr size_t kReadChunk = 64 * 1024;
  Ws ws_;
  size_t limit_ = kWsMessageMax;
};

template <class Ws>
struct DialState {
  template <class... Args>
  explicit DialState(asio::any_io_executor ex, Args&&... args) : resolver(ex), ws(ex, std::forward<Args>(args)...) {}
  tcp::resolver resolver;
  Ws ws;
  bool done = false;
};

template <class Ws>
class BeastDial final : public WsDial, public std::enable_shared_from_this<BeastDial<Ws>> {
 public:
  template <class... Args>
  explicit BeastDial(asio::any_io_executor ex, Args&&... args)
      : st_(std::make_shared<DialState<Ws>>(ex, std::forward<Args>(args)...)) {}

  void cancel() override {
    if (st_->done) return;
    st_->resolver.cancel();
    boost::system::error_code ec;
    beast::get_lowest_layer(st_->ws).socket().close(ec);
  }

  asio::awaitable<WsDialOutcome> run(WsDialTarget target, std::function<bool()> stopped) override {
    constexpr bool tls = std::is_same_v<Ws, TlsWs>;
    auto self = this->shared_from_this();  // the attempt lives while it runs
    auto& ws = st_->ws;
    configure(ws);
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.erase(beast::http::field::user_agent);
    }));
    WsDialOutcome out;
    auto fail = [&](const char* step, const boost::system::error_code& ec) {
      out.failed_step = step;
      out.error = ec;
    };
    boost::system::error_code ec;
    auto results =
        co_await st_->resolver.async_resolve(target.host, target.port, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !stopped()) {
      co_await beast::get_lowest_layer(ws).async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) fail("connect", ec);
    } else if (ec) {
      fail("resolve", ec);
    }
    if constexpr (tls) {
      if (!ec && !stopped()) {
        boost::system::error_code addr_ec;
        asio::ip::make_address(target.host, addr_ec);
        if (addr_ec) SSL_set_tlsext_host_name(ws.next_layer().native_handle(), target.host.c_str());
        ws.next_layer().set_verify_mode(ssl::verify_peer);
        ws.next_layer().set_verify_callback(ssl::host_name_verification(target.host));
        co_await ws.next_layer().async_handshake(ssl::stream_base::client,
                                                 asio::redirect_error(asio::use_awaitable, ec));
        if (ec) fail("TLS", ec);
      }
    }
    if (!ec && !stopped()) {
      websocket::response_type res;
      co_await ws.async_handshake(res, target.host_header, target.target,
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec == websocket::error::upgrade_declined && res.result_int() != 0) out.refused_status = res.result_int();
      if (ec) fail("handshake", ec);
    }
    st_->done = true;
    if (!ec && !stopped()) out.conn = std::make_unique<BeastConn<Ws>>(std::move(ws));
    co_return out;
  }

 private:
  std::shared_ptr<DialState<Ws>> st_;
};

}  // namespace

asio::awaitable<std::unique_ptr<WsConn>> accept_ws(beast::tcp_stream stream, const server::HttpRequest& request) {
  AcceptedWs ws(std::move(stream));
  configure(ws);
  boost::system::error_code ec;
  const auto key = request.find(beast::http::field::sec_websocket_key);
  if (key != request.end() && !is_websocket_key(key->value())) {
    // The layer checks only that the key is not too long: one that does not decode to 16
    // bytes gets the answer of a key that is (400, as the layer writes it), after the
    // checks the layer makes before the key's.
    server::HttpRequest refused = request;
    refused.set(beast::http::field::sec_websocket_key, std::string(25, 'A'));
    co_await ws.async_accept(refused, asio::redirect_error(asio::use_awaitable, ec));
    co_return nullptr;
  }
  co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return nullptr;
  ws.next_layer().start_frames();
  co_return std::make_unique<BeastConn<AcceptedWs>>(std::move(ws));
}

std::shared_ptr<WsDial> WsDial::create(asio::any_io_executor ex, ssl::context* tls) {
  if (tls != nullptr) return std::make_shared<BeastDial<TlsWs>>(ex, *tls);
  return std::make_shared<BeastDial<PlainWs>>(ex);
}

}  // namespace kv::link
