#include "server/request_head.hpp"

#include <boost/beast/http/field.hpp>

#include "base/ascii.hpp"
#include "server/http_util.hpp"

namespace kv::server {

namespace http = boost::beast::http;

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<http::status> head_framing_refusal(const http::request_header<>& head, bool chunked_body) {
  // One pass over the lines in their order (lines of one name need not be next to each
  // other): every coding of every Transfer-Encoding line, and the Host lines.
  size_t codings = 0;
  size_t chunked = 0;
  bool last_chunked = false;
  bool any_coding_line = false;
  size_t hosts = 0;
  std::string_view host;
  for (const auto& f : head) {
    if (f.name() == http::field::host) {
      ++hosts;
      host = f.value();
      continue;
    }
    if (f.name() != http::field::transfer_encoding) continue;
    any_coding_line = true;
    std::string_view list = f.value();
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string_view element = trim_ows(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (element.empty()) continue;  // empty list elements count for nothing
      ++codings;
      // A coding with parameters is not the plain "chunked" this server decodes.
      last_chunked = ascii_iequals(element, "chunked");
      if (last_chunked) ++chunked;
    }
  }
  if (any_coding_line) {
    if (!last_chunked || chunked > 1 || !chunked_body) return http::status::bad_request;
    if (codings > 1) return http::status::not_implemented;
  }
  if (hosts > 1) return http::status::bad_request;
  if (hosts == 0) {
    if (head.version() >= 11) return http::status::bad_request;
    return std::nullopt;
  }
  if (!is_host_field_value(host)) return http::status::bad_request;
  return std::nullopt;
}

}  // namespace kv::server
