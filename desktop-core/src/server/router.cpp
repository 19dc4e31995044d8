// The route table lookup, the JSON and plain-text answers, and the body and query readers
// shared by every area's handlers.
#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>

#include "json/parse.hpp"
#include "json/unicode.hpp"
#include "json/write.hpp"
#include "platform/network.hpp"
#include "server/http.hpp"
#include "server/http_util.hpp"

namespace kv::server {

// ---- text helpers ----------------------------------------------------------------------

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

std::optional<RequestTarget> parse_origin_form(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  RequestTarget t;
  auto q = target.find('?');
  t.path = target.substr(0, q);
  if (q != std::string_view::npos) t.query = target.substr(q + 1);
  t.api = is_api_path(t.path);
  return t;
}

namespace {

bool is_local_address(const boost::asio::ip::address& a) {
  if (a.is_loopback()) return true;
  if (a.is_v4() && a.to_v4().to_bytes()[0] == 127) return true;
  for (const auto& own : platform::interface_addresses()) {
    if (own.is_v4() && a.is_v4() && own.to_v4() == a.to_v4()) return true;
    if (own.is_v6() && a.is_v6() && own.to_v6().to_bytes() == a.to_v6().to_bytes()) return true;
  }
  return false;
}

bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool host_names_this_machine(std::string_view host) {
  std::string_view name = host;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return false;
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address_v6(std::string(name), ec);
    return !ec && is_local_address(a);
  }
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!all_digits(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  if (iequals(name, "localhost")) return true;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address_v4(std::string(name), ec);
  return !ec && is_local_address(a);
}

bool is_own_origin(std::string_view origin, std::string_view host, uint16_t port) {
  const std::string p = std::to_string(port);
  for (const char* base : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (iequals(origin, base + (":" + p))) return true;
    if (port == 80 && iequals(origin, base)) return true;
  }
  if (!host.empty() && iequals(origin, "http://" + std::string(host)) && host_names_this_machine(host)) return true;
  // The own pages as other machines on the network load them, by this machine's address.
  constexpr std::string_view kHttp = "http://";
  if (origin.size() > kHttp.size() && iequals(origin.substr(0, kHttp.size()), kHttp)) {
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

std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool is_param(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Answers a path parameter that does not decode to UTF-8 text.
const Handler kBadParamHandler = [](RequestContext&) -> boost::asio::awaitable<HttpResponse> {
  co_return text_response(http::status::bad_request, "Invalid URL: Cannot parse the path parameter as UTF-8 text");
};

}  // namespace

std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    if (c == '+' && plus_as_space) c = ' ';
    out.push_back(c);
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// ---- router ----------------------------------------------------------------------------

Router::Route& Router::route_for(const std::string& pattern) {
  std::vector<std::string> segments;
  for (auto s : split_segments(pattern)) segments.emplace_back(s);
  for (auto& r : routes_)
    if (r.segments == segments) return r;
  routes_.push_back(Route{std::move(segments), {}, std::nullopt});
  return routes_.back();
}

void Router::add(http::verb method, std::string pattern, Handler handler) {
  Route& r = route_for(pattern);
  for (auto& m : r.methods) {
    if (m.first == method) {
      m.second = std::move(handler);
      return;
    }
  }
  r.methods.emplace_back(method, std::move(handler));
}

void Router::add_websocket(std::string path, UpgradeHandler upgrade, Handler plain) {
  add(http::verb::get, path, std::move(plain));
  route_for(path).upgrade = std::move(upgrade);
}

Router::Match Router::match(http::verb method, std::string_view raw_path, bool websocket_upgrade) const {
  Match out;
  // Only origin-form paths are routed: a target without its leading "/" names nothing.
  if (raw_path.empty() || raw_path.front() != '/') return out;
  const auto segments = split_segments(raw_path);
  const Route* best = nullptr;
  size_t best_literals = 0;
  for (const auto& r : routes_) {
    if (r.segments.size() != segments.size()) continue;
    bool ok = true;
    size_t literals = 0;
    for (size_t i = 0; i < segments.size() && ok; ++i) {
      if (is_param(r.segments[i])) ok = !segments[i].empty();
      else if (r.segments[i] == segments[i]) ++literals;
      else ok = false;
    }
    if (ok && (best == nullptr || literals > best_literals)) {
      best = &r;
      best_literals = literals;
    }
  }
  if (best == nullptr) return out;

  bool bad_param = false;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (!is_param(best->segments[i])) continue;
    std::string decoded = percent_decode(segments[i]);
    if (!text::is_valid_utf8(decoded)) bad_param = true;
    out.params.push_back(std::move(decoded));
  }

  const Handler* found = nullptr;
  const Handler* get = nullptr;
  for (const auto& m : best->methods) {
    if (m.first == method) found = &m.second;
    if (m.first == http::verb::get) get = &m.second;
  }
  if (found == nullptr && method == http::verb::head) found = get;
  if (found != nullptr) {
    if (bad_param) {
      out.handler = &kBadParamHandler;
      out.params.clear();
      return out;
    }
    if (method == http::verb::get && websocket_upgrade && best->upgrade) out.upgrade = &*best->upgrade;
    else out.handler = found;
    return out;
  }
  out.params.clear();
  std::string allow;
  for (const auto& m : best->methods) {
    if (!allow.empty()) allow += ',';
    allow += std::string(http::to_string(m.first));
    if (m.first == http::verb::get) allow += ",HEAD";
  }
  out.allow = std::move(allow);
  return out;
}

// ---- answers -----------------------------------------------------------------------------

HttpResponse json_response(std::string body, http::status status) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

HttpResponse api_error_response(const ApiError& error) {
  std::string body;
  body.reserve(32 + error.message.size());
  json::Writer w(body);
  w.begin_object();
  w.key("ok");
  w.boolean(false);
  w.key("message");
  w.string(error.message);
  w.end_object();
  return json_response(std::move(body), static_cast<http::status>(error.status));
}

HttpResponse text_response(http::status status, std::string body) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// ---- body and query readers ----------------------------------------------------------------

HttpResponse unprocessable_body(std::string_view description) {
  return text_response(http::status::unprocessable_entity,
                       "Failed to deserialize the JSON body into the target type: " + std::string(description));
}

HttpResponse bad_query(std::string_view description) {
  return text_response(http::status::bad_request, "Failed to deserialize query string: " + std::string(description));
}

namespace {

// "application/json" or any "application/…+json" type, parameters ignored.
bool is_json_content_type(std::string_view value) {
  auto semi = value.find(';');
  if (semi != std::string_view::npos) value = value.substr(0, semi);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  auto slash = value.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = value.substr(0, slash);
  std::string_view subtype = value.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

}  // namespace

std::variant<json::Value, HttpResponse> read_json_value(const RequestContext& ctx) {
  auto it = ctx.request.find(http::field::content_type);
  if (it == ctx.request.end() || !is_json_content_type(it->value()))
    return text_response(http::status::unsupported_media_type,
                         "Expected request with `Content-Type: application/json`");
  json::ParseOptions opts;
  opts.duplicates = json::DuplicateKeys::Keep;
  auto parsed = json::parse(ctx.request.body(), opts);
  if (!parsed.ok())
    return text_response(http::status::bad_request,
                         "Failed to parse the request body as JSON: " + parsed.error().message);
  return std::move(parsed).value();
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= raw_query.size()) {
    auto amp = raw_query.find('&', start);
    std::string_view item =
        raw_query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!item.empty()) {
      auto eq = item.find('=');
      std::string_view k = item.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
      out.emplace_back(text::lossy_utf8(percent_decode(k, true)), text::lossy_utf8(percent_decode(v, true)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::variant<json::Value, HttpResponse> read_query_object(const RequestContext& ctx,
                                                          const std::vector<std::string>& known_keys) {
  json::Object members;
  for (auto& [k, v] : parse_query(ctx.rawQuery)) {
    if (std::find(known_keys.begin(), known_keys.end(), k) == known_keys.end()) continue;
    for (const auto& m : members)
      if (m.first == k) return bad_query("duplicate field `" + k + "`");
    members.emplace_back(std::move(k), json::Value(std::move(v)));
  }
  return json::Value(std::move(members));
}

}  // namespace kv::server
