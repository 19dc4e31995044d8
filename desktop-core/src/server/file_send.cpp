#include "server/file_send.hpp"

#include <algorithm>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/http_write.hpp"
#include "server/runtime.hpp"
#include "server/serve_ui.hpp"

namespace kv::server {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Sends the header of a file answer, then the file's range in chunks read on the pool for
// the UI files. False when the connection cannot go on (write failure, file shorter than said).
asio::awaitable<bool> write_file_response(Runtime& rt, beast::tcp_stream& stream, HttpResponse& response,
                                          platform::FileHandle fd, uint64_t offset, uint64_t remaining) {
  stream.expires_after(kTransferTimeout);
  {
    const std::string head = response_head(response);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
  while (remaining > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kFileChunkSize));
    auto read_chunk = [fd, offset, want]() { return platform::read_at(fd, offset, want); };
    std::string chunk = co_await run_on(rt.files(), read_chunk);
    if (chunk.empty()) co_return false;
    stream.expires_after(kTransferTimeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    offset += chunk.size();
    remaining -= chunk.size();
  }
  co_return true;
}

}  // namespace kv::server
