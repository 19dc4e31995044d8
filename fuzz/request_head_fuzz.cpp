// libFuzzer target: a request head as the serve loop reads it (Beast's parser, the head
// limit of the server) and the rules it must meet before it is served: how its body is
// framed and its Host. A head the rules let through is one whose body the parser frames as
// the head says (no Transfer-Encoding it ignores) and, in HTTP/1.1, with exactly one Host
// of the form host[:port]; a Host that names this machine always has that form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz_support.hpp"
#include "server/http_util.hpp"
#include "server/request_head.hpp"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kv::fuzz::require;
  http::request_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  const auto& head = parser.get();

  size_t hosts = 0;
  size_t codings = 0;
  std::string_view host;
  for (const auto& f : head) {
    if (f.name() == http::field::host) {
      ++hosts;
      host = f.value();
    }
    if (f.name() == http::field::transfer_encoding) ++codings;
  }
  const auto refusal = kv::server::head_framing_refusal(head, parser.chunked());
  if (refusal) {
    require(*refusal == http::status::bad_request || *refusal == http::status::not_implemented,
            "a head is refused with 400 or 501");
    if (*refusal == http::status::not_implemented) require(parser.chunked(), "501 only for a chunked body");
  } else {
    require(codings == 0 || parser.chunked(), "a Transfer-Encoding the parser ignores is served");
    require(hosts <= 1, "two Host lines are served");
    if (head.version() >= 11) require(hosts == 1, "an HTTP/1.1 head without Host is served");
    if (hosts == 1) require(kv::server::is_host_field_value(host), "a malformed Host is served");
  }
  if (hosts == 1 && kv::server::host_names_this_machine(host))
    require(kv::server::is_host_field_value(host), "a Host of this machine that is no Host");
  return 0;
}
