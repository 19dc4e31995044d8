#include "server/request_head.hpp"

#include <boost/beast/http/field.hpp>

#include "server/http_util.hpp"

namespace kv::server {

namespace http = boost::beast::http;

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// reg-name / IPv4address: unreserved, sub-delims and %XX escapes.
bool is_reg_name(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (is_alpha(c) || is_digit(c)) continue;
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (std::string_view("-._~!$&'()*+,;=").find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

bool is_host_field_value(std::string_view value) {
  std::string_view port;
  if (!value.empty() && value.front() == '[') {
    const auto close = value.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    // An IPv6 address (or a future form), with a zone after "%".
    for (char c : value.substr(1, close - 1))
      if (!is_alpha(c) && !is_digit(c) && std::string_view(":.%-_~").find(c) == std::string_view::npos) return false;
    const std::string_view rest = value.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
  } else {
    const auto colon = value.find(':');
    if (!is_reg_name(value.substr(0, colon))) return false;
    if (colon == std::string_view::npos) return true;
    port = value.substr(colon + 1);
  }
  return all_digits(port);
}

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
      last_chunked = iequals(element, "chunked");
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
