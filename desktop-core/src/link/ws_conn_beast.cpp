#include "link/ws_conn_beast.hpp"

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

  asio::awaitable<WsFrame> read() override {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    WsFrame f;
    if (ec) co_return f;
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
  Ws ws_;
};

}  // namespace

void configure_ws(PlainWs& ws) { configure(ws); }
void configure_ws(TlsWs& ws) { configure(ws); }

std::unique_ptr<WsConn> wrap_ws(PlainWs ws) { return std::make_unique<BeastConn<PlainWs>>(std::move(ws)); }
std::unique_ptr<WsConn> wrap_ws(TlsWs ws) { return std::make_unique<BeastConn<TlsWs>>(std::move(ws)); }

}  // namespace kv::link
