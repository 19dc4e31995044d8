// Sending answers on a connection: the head text, the one gather write of a small answer,
// and the lingering close.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/status.hpp>

#include "server/http.hpp"

namespace kv::server {

// Reading a body, writing an answer.
inline constexpr std::chrono::seconds kTransferTimeout{60};

// Statuses whose answers never carry a body.
inline bool status_has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

// An answer of `s` with an empty body (Content-Length: 0).
HttpResponse empty_status(http::status s);

// Sends a response; HEAD requests and body-less statuses get the header alone. False when
// the connection failed.
boost::asio::awaitable<bool> write_response(boost::beast::tcp_stream& stream, HttpResponse& res, bool head_only);

// Closes the sending side, then reads and drops what the client still sends for a short
// while, and closes.
boost::asio::awaitable<void> lingering_close(boost::beast::tcp_stream& stream);

}  // namespace kv::server
