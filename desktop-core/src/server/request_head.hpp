// The rules a request head must meet before anything else of it is looked at: how its body
// is framed (Transfer-Encoding) and its Host field.
#pragma once

#include <optional>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

namespace kv::server {

// The refusal of a head whose body cannot be framed safely or whose Host is missing or
// malformed, or nothing when the head may be served. The connection ends after the answer,
// and nothing that follows the head is read as a request.
// - 400: a Transfer-Encoding whose last coding is not "chunked" (its body length cannot be
//   known), or that applies "chunked" more than once; an HTTP/1.1 request without Host;
//   any request with more than one Host line or a Host that is not host[:port].
// - 501: a transfer coding besides "chunked", which this server does not decode.
// `chunked` is whether the parser reads the body as chunked: a Transfer-Encoding it does
// not read so is refused whatever its text.
std::optional<boost::beast::http::status> head_framing_refusal(const boost::beast::http::request_header<>& head,
                                                               bool chunked);

}  // namespace kv::server
