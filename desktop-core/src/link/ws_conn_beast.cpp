#include "link/ws_conn_beast.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kv::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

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

}  // namespace

void configure_ws(PlainWs& ws) { configure(ws); }
void configure_ws(TlsWs& ws) { configure(ws); }

std::unique_ptr<WsConn> wrap_ws(PlainWs ws) { return std::make_unique<BeastConn<PlainWs>>(std::move(ws)); }
std::unique_ptr<WsConn> wrap_ws(TlsWs ws) { return std::make_unique<BeastConn<TlsWs>>(std::move(ws)); }

}  // namespace kv::link
