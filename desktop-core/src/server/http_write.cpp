#include "server/http_write.hpp"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

namespace kv::server {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::chrono::seconds kLingerTimeout{2};  // draining unread input before closing

}  // namespace

std::string response_head(const HttpResponse& res) {
  const unsigned version = res.version();
  const unsigned code = res.result_int();
  const std::string_view reason = res.reason();
  size_t size = 13 + reason.size() + 4;
  for (const auto& f : res) size += f.name_string().size() + f.value().size() + 4;
  // Written in place: the size above is the head's, to the byte.
  std::string head(size, '\0');
  char* p = head.data();
  auto put = [&p](std::string_view text) {
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  const char status[13] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                           static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + code / 100 % 10),
                           static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10), ' '};
  put(std::string_view(status, sizeof status));
  put(reason);
  put("\r\n");
  for (const auto& f : res) {
    put(f.name_string());
    put(": ");
    put(f.value());
    put("\r\n");
  }
  put("\r\n");
  return head;
}

// Sends a response; HEAD requests and body-less statuses get the header alone. The head
// is written into one text and goes out with the body in one gather write (Beast's
// serializer costs more than the rest of a small answer); a chunked answer is left to it.
asio::awaitable<bool> write_response(beast::tcp_stream& stream, HttpResponse& res, bool head_only) {
  if (!res.chunked()) {
    const std::string head = response_head(res);
    const std::array<asio::const_buffer, 2> out{asio::buffer(head),
                                                head_only ? asio::const_buffer() : asio::buffer(res.body())};
    // Most answers fit in the socket's send buffer: they go out at once, with no timer and
    // no wait; only the rest of a longer one is awaited.
    boost::system::error_code ec;
    tcp::socket& socket = stream.socket();
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    const size_t total = asio::buffer_size(out);
    const size_t sent = ec ? 0 : socket.write_some(out, ec);
    if (!ec && sent == total) co_return true;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(out);
    rest.consume(sent);
    stream.expires_after(kTransferTimeout);
    auto [wec, n] = co_await asio::async_write(stream, rest, asio::as_tuple(asio::use_awaitable));
    co_return !wec;
  }
  stream.expires_after(kTransferTimeout);
  http::response_serializer<http::string_body> sr(res);
  if (head_only) {
    auto [ec, n] = co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  auto [ec, n] = co_await http::async_write(stream, sr, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Closes the sending side, then reads and drops what the client still sends for a short
// while, so that an unread request body does not turn the close into a reset that could
// destroy the answer before the client read it.
asio::awaitable<void> lingering_close(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kLingerTimeout);
  std::vector<char> scratch(16384);
  for (;;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
  }
  stream.socket().close(ec);
}

HttpResponse empty_status(http::status s) {
  HttpResponse res{s, 11};
  res.content_length(0);
  return res;
}

}  // namespace kv::server
