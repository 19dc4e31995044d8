// Small text helpers of the HTTP front: request-target splitting, percent-decoding and the
// query string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>

namespace kv::server {

// The path part (without the query) and the query part (without "?") of a request
// target, both as sent. An absolute-form target ("http://host/p?q") gives "/p" and "q".
std::pair<std::string_view, std::string_view> split_target(std::string_view target);

// A request target in origin form ("/path?query"): its path and query as sent, and
// whether the path is an API path. The serve loop parses each target once into this, and
// the guard, the cross-origin layers, the router and the UI files all read the same one.
struct RequestTarget {
  std::string_view path;
  std::string_view query;
  bool api = false;
};
// Nothing for a target that does not begin with "/" (absolute, authority or asterisk form,
// or a bare path).
std::optional<RequestTarget> parse_origin_form(std::string_view target);

// Whether a page of `origin` is one of this program's own: served from a loopback address,
// from one of this machine's addresses, or from the Host the request was sent to when that
// Host names this machine (host_names_this_machine; a name that merely resolves here, as
// after DNS rebinding, does not count). `port` is the server's port.
bool is_own_origin(std::string_view origin, std::string_view host, uint16_t port);
// Whether `value` has the form of a Host field: a host name, an IPv4 address or a
// bracketed IP literal, then optionally ":" and digits. An empty value names no host.
bool is_host_field_value(std::string_view value);
// Whether a Host header value names this machine: "localhost", an IP literal that is a
// loopback address or one of this machine's addresses, or this machine's host name (bare
// or with ".local"), with an optional numeric port. The addresses and the host name are
// looked up at most once a second by each thread.
bool host_names_this_machine(std::string_view host);

// Decodes %XX escapes; a malformed escape passes through unchanged. With plus_as_space
// a "+" becomes a blank (form data). The result may be any bytes.
std::string percent_decode(std::string_view s, bool plus_as_space = false);

// Whether the raw path is under "/api/" (at least 5 bytes, beginning with "/api/").
inline bool is_api_path(std::string_view raw_path) { return raw_path.size() >= 5 && raw_path.substr(0, 5) == "/api/"; }

// The query string decoded into (key, value) pairs in order ("+" is a blank), each key
// and value made valid UTF-8.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw_query);

// The first field of that name, the one `find` gives, found by a walk along the few fields
// of a head: cheaper than the tree's case-blind comparisons of the names.
template <class Fields>
auto first_field(const Fields& fields, boost::beast::http::field name) {
  auto it = fields.begin();
  while (it != fields.end() && it->name() != name) ++it;
  return it;
}

}  // namespace kv::server
