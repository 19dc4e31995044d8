// The text helpers of the HTTP front: request targets, percent-decoding, and the rule
// for which origins and Host values are this program's own.
#include "server/http_util.hpp"

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/ascii.hpp"
#include "json/unicode.hpp"
#include "platform/network.hpp"
#include "platform/system_info.hpp"

namespace kv::server {

// The results are views into target and must not outlive it. A target that neither begins with "/"
// nor contains "://" is split as it stands, so "*" gives the path "*" and an empty query.
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  // Absolute form: skip "scheme://authority".
  if (!target.empty() && target.front() != '/') {
    auto scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      auto rest = target.substr(scheme_end + 3);
      auto path_start = rest.find_first_of("/?");
      if (path_start == std::string_view::npos) return {"/", {}};
      target = rest.substr(path_start);
      if (target.front() == '?') return {"/", target.substr(1)};
    }
  }
  auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

// The path and query are views into target, so the caller has to keep that string alive and
// unchanged; the session stores its own copy in the exchange before parsing it.
std::optional<RequestTarget> parse_origin_form(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  RequestTarget t;
  auto q = target.find('?');
  t.path = target.substr(0, q);
  if (q != std::string_view::npos) t.query = target.substr(q + 1);
  // Decided on the path as sent, without its query and before any decoding: "/api?x=1" has the
  // path "/api", four bytes, and is no API path.
  t.api = is_api_path(t.path);
  return t;
}

namespace {

// What names this machine, as its own thread last learned it: the interface addresses and
// the host name change rarely, and a request's Host is checked against them, so each
// thread looks them up at most once a second.
struct MachineNames {
  std::vector<boost::asio::ip::address> addresses;
  std::string hostName;
  std::chrono::steady_clock::time_point taken{};
  // Marks the first lookup explicitly, because a steady clock's starting point is unspecified and
  // the age of a default time point says nothing.
  bool filled = false;
};

// Being thread-local, the names need no lock. The reference stays valid, but a later call on the
// same thread may replace the contents, so views into them must not be kept across calls.
const MachineNames& machine_names() {
  thread_local MachineNames names;
  const auto now = std::chrono::steady_clock::now();
  if (!names.filled || now - names.taken >= std::chrono::seconds(1)) {
    names.addresses = platform::interface_addresses();
    names.hostName = platform::read_host_name();
    names.taken = now;
    names.filled = true;
  }
  return names;
}

bool is_local_address(const boost::asio::ip::address& a) {
  if (a.is_loopback()) return true;
  if (a.is_v4() && a.to_v4().to_bytes()[0] == 127) return true;
  for (const auto& own : machine_names().addresses) {
    if (own.is_v4() && a.is_v4() && own.to_v4() == a.to_v4()) return true;
    // Compares the bytes alone: equality of two address_v6 objects also compares their scope ids,
    // so a link-local address written without its zone would not match the interface's entry.
    if (own.is_v6() && a.is_v6() && own.to_v6().to_bytes() == a.to_v6().to_bytes()) return true;
  }
  return false;
}

// This machine's host name, bare or with ".local" (its multicast DNS name); a name with
// dots also by its first label.
bool is_own_host_name(std::string_view name) {
  // With the host name "box.lan" the accepted names are "box.lan", "box.lan.local", "box" and
  // "box.local", in any letter case.
  std::string_view own = machine_names().hostName;
  if (name.empty() || own.empty()) return false;
  constexpr std::string_view kLocal = ".local";
  auto matches = [&](std::string_view base) {
    // An empty base, as the first label of a name beginning with a dot, would otherwise let
    // ".local" match.
    if (base.empty()) return false;
    if (ascii_iequals(name, base)) return true;
    return name.size() == base.size() + kLocal.size() && ascii_iequals(name.substr(0, base.size()), base) &&
           ascii_iequals(name.substr(base.size()), kLocal);
  };
  if (matches(own)) return true;
  const auto dot = own.find('.');
  return dot != std::string_view::npos && matches(own.substr(0, dot));
}

// A port here has one to five digits. The length is bounded, not the value; only_digits below
// differs in accepting an empty string and any length.
bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Plain ranges rather than the cctype functions, which depend on the locale and are undefined for
// negative char values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool only_digits(std::string_view s) {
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
      // Both hex digits must lie inside the string: "a%4" has i = 1 and size 3, so i + 2 reaches
      // the end and the name is refused.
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
    // A close at index 1 means "[]", an empty literal.
    if (close == std::string_view::npos || close == 1) return false;
    // An IPv6 address (or a future form), with a zone after "%".
    for (char c : value.substr(1, close - 1))
      if (!is_alpha(c) && !is_digit(c) && std::string_view(":.%-_~").find(c) == std::string_view::npos) return false;
    const std::string_view rest = value.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
  } else {
    // Cutting at the first colon also refuses an unbracketed IPv6 address: "fe80::1" leaves ":1"
    // as its port, which is not all digits, and "::1" leaves an empty name.
    const auto colon = value.find(':');
    if (!is_reg_name(value.substr(0, colon))) return false;
    if (colon == std::string_view::npos) return true;
    port = value.substr(colon + 1);
  }
  // An empty port passes, so "host:" is well formed here, though host_names_this_machine does not
  // accept it.
  return only_digits(port);
}

bool host_names_this_machine(std::string_view host) {
  if (!is_host_field_value(host)) return false;
  std::string_view name = host;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return false;
    boost::system::error_code ec;
    // The form check lets through more than IPv6 addresses between the brackets; whatever does not
    // parse as one is refused here.
    auto a = boost::asio::ip::make_address_v6(std::string(name), ec);
    return !ec && is_local_address(a);
  }
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!all_digits(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  if (ascii_iequals(name, "localhost")) return true;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address_v4(std::string(name), ec);
  // A name that parses as an IPv4 address is settled by the address alone and is never compared
  // with the host name.
  if (!ec) return is_local_address(a);
  return is_own_host_name(name);
}

bool is_own_origin(std::string_view origin, std::string_view host, uint16_t port) {
  const std::string p = std::to_string(port);
  for (const char* base : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    // The inner parentheses build a std::string first; base + ":" would be an addition of two
    // pointers.
    if (ascii_iequals(origin, base + (":" + p))) return true;
    if (port == 80 && ascii_iequals(origin, base)) return true;
  }
  // Equality with the Host is not enough, since both could carry a foreign name that resolves
  // here. The comparison comes first, so the machine's names are looked up just for an origin that
  // matches.
  if (!host.empty() && ascii_iequals(origin, "http://" + std::string(host)) && host_names_this_machine(host)) return true;
  // The own pages as other machines on the network load them, by this machine's address.
  constexpr std::string_view kHttp = "http://";
  // The strict size comparison guarantees a non-empty authority, which the front() call below
  // relies on.
  if (origin.size() > kHttp.size() && ascii_iequals(origin.substr(0, kHttp.size()), kHttp)) {
    std::string_view authority = origin.substr(kHttp.size());
    std::string_view addr;
    std::string_view origin_port;
    if (authority.front() == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return false;
      addr = authority.substr(1, close - 1);
      origin_port = authority.substr(close + 1);
    } else {
      auto colon = authority.find(':');
      addr = authority.substr(0, colon);
      origin_port = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    }
    // origin_port keeps its leading colon in both branches, so for port 8080 it must be exactly
    // ":8080"; it may be missing when the port is 80.
    const bool port_ok = origin_port == ":" + p || (port == 80 && origin_port.empty());
    if (!port_ok) return false;
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string(addr), ec);
    if (ec) return false;
    // inet_pton's own spelling only: "http://010.0.0.1" is no origin a browser sends.
    if (a.to_string() != addr) return false;
    return is_local_address(a);
  }
  return false;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes in a single pass, so "%2541" becomes "%41" and is not decoded again.
std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Two digits give 0 to 255: "%C3" is 12 * 16 + 3 = 195, one byte of a possible UTF-8
        // sequence.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // Reached just by characters sent literally: an escaped plus, "%2B", has already been stored
    // above and stays a plus.
    if (c == '+' && plus_as_space) c = ' ';
    out.push_back(c);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // After a trailing "&" start equals the size; substr still allows that and yields an empty item,
  // which is skipped. "a=1&&b" gives ("a", "1") and ("b", ""); repeated keys are all kept.
  while (start <= raw_query.size()) {
    auto amp = raw_query.find('&', start);
    std::string_view item =
        raw_query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!item.empty()) {
      // The first "=" separates, so "a=b=c" gives the key "a" and the value "b=c".
      auto eq = item.find('=');
      std::string_view k = item.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
      // Decoding follows the splitting, so an escaped "&" or "=" stays part of its key or value.
      // The UTF-8 repair comes last because the escapes can produce any bytes.
      out.emplace_back(text::lossy_utf8(percent_decode(k, true)), text::lossy_utf8(percent_decode(v, true)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace kv::server
