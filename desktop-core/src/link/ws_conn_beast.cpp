// The one place that knows Beast's WebSocket streams: the connections behind WsConn (a
// plain stream and one over TLS), accepting upgrades and dialling out.
#include <openssl/ssl.h>

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "link/ws_open.hpp"

namespace kv::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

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
  PlainWs ws(std::move(stream));
  configure(ws);
  boost::system::error_code ec;
  co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return nullptr;
  co_return std::make_unique<BeastConn<PlainWs>>(std::move(ws));
}

std::shared_ptr<WsDial> WsDial::create(asio::any_io_executor ex, ssl::context* tls) {
  if (tls != nullptr) return std::make_shared<BeastDial<TlsWs>>(ex, *tls);
  return std::make_shared<BeastDial<PlainWs>>(ex);
}

}  // namespace kv::link
