// Sending a file's answer: the head, then the file's range in chunks read on the runtime's
// pool for the UI files.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "platform/files.hpp"
#include "server/http.hpp"

namespace kv::server {

class Runtime;

// False when the connection cannot go on (write failure, file shorter than said).
boost::asio::awaitable<bool> write_file_response(Runtime& rt, boost::beast::tcp_stream& stream, HttpResponse& response,
                                                 platform::FileHandle fd, uint64_t offset, uint64_t remaining);

}  // namespace kv::server
