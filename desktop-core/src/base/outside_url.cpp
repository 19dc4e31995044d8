/*
 * Splits an address into scheme and host by its text alone and decides whether a request may go
 * there. parse_http_url refuses unsuitable characters first, then cuts out the authority and
 * separates host from port. check_http_url builds on it and looks only at the two parts returned.
 */
#include "base/outside_url.hpp"

#include <algorithm>

#include "json/unicode.hpp"

namespace kv {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '-' ||
         c == '.' || c == '_';
}

// What may follow the host: nothing, or ":" and 1 to 5 ASCII digits.
bool is_valid_port_suffix(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  rest.remove_prefix(1);
  return !rest.empty() && rest.size() <= 5 && std::all_of(rest.begin(), rest.end(), is_ascii_digit);
}

}  // namespace

std::optional<HttpUrlParts> parse_http_url(std::string_view url) {
  if (url.size() > kMaxUrlBytes) return std::nullopt;
  // Texts from JSON are always well-formed; other bytes must not hide a space or a
  // control character in a malformed sequence.
  if (!text::is_valid_utf8(url)) return std::nullopt;
  // The loop has no step of its own: next_scalar moves i past the character it reads.
  for (size_t i = 0; i < url.size();) {
    char32_t c = text::next_scalar(url, i);
    if (text::is_white_space(c) || text::is_control(c)) return std::nullopt;
  }
  UrlScheme scheme;
  std::string_view rest;
  if (url.starts_with("https://")) {
    scheme = UrlScheme::Https;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    scheme = UrlScheme::Http;
    rest = url.substr(7);
  } else {
    return std::nullopt;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // With user information before "@", the text at the front would not be the host, so such an
  // authority is refused.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  // Brackets come first because the literal itself contains colons: "[::1]:8080" splits into host
  // "[::1]" and suffix ":8080".
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (!is_valid_port_suffix(authority.substr(close + 1))) return std::nullopt;
  } else {
    auto colon = authority.find(':');
    // Without a colon, find gives npos and substr takes the whole authority.
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos && !is_valid_port_suffix(authority.substr(colon)))
      return std::nullopt;
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_char)) return std::nullopt;
  }
  return HttpUrlParts{scheme, std::string(host)};
}

bool check_http_url(std::string_view url) {
  auto parts = parse_http_url(url);
  if (!parts) return false;
  if (parts->scheme == UrlScheme::Https) return true;
  return parts->host == "127.0.0.1" || ascii_iequals(parts->host, "localhost");
}

}  // namespace kv
