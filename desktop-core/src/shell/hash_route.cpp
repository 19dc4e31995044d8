/*
 * Turns a korvane: link into a hash route for the web UI, and tells local web addresses from
 * external ones. parse_handoff_route splits the link with parse_url, reads its query, and lets the
 * host choose the rule: open, store, import or a plain route name. A link that fits no rule gives
 * nullopt. handoff_script wraps a route in JavaScript that puts it into the page. The functions
 * share no state.
 */
#include "shell/hash_route.hpp"

#include <algorithm>
#include <vector>

#include "json/unicode.hpp"
#include "json/write.hpp"
#include "server/http_util.hpp"

namespace kv::shell {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Code points that a host may not hold (an opaque host may hold "%").
bool is_forbidden_host_char(char c) {
  // The length is given because the set starts with a NUL, where a plain literal would end.
  // Brackets are in the set too, so they pass only through the bracketed-host branch of parse_url.
  static constexpr std::string_view forbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
  return forbidden.find(c) != std::string_view::npos;
}

// Removes "." and ".." segments the way URL parsers do ("/a/./b/../c" -> "/a/c").
std::string remove_dot_segments(std::string_view path) {
  if (path.empty()) return {};
  std::vector<std::string_view> out;
  const bool absolute = path.front() == '/';
  std::string_view rest = absolute ? path.substr(1) : path;
  bool trailing_slash = false;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    std::string lowered(seg);
    for (char& c : lowered) c = lower(c);
    if (lowered == "." || lowered == "%2e") {
      trailing_slash = last;
    } else if (lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e") {
      // A ".." above the root is ignored. As the last segment it leaves a folder: "/a/b/.." gives
      // "/a/", while "/a/.." gives just "/" because no segment remains.
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  if (trailing_slash && !out.empty()) result += '/';
  return result;
}

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

struct LinkQuery {
  std::optional<std::string> slug, kind, hash, route, import;
  bool unknown_key = false;
};

// A repeated key keeps its last value. An unknown key is only noted here; the open, store and
// import rules refuse the link for it.
LinkQuery read_link_query(const std::optional<std::string>& query) {
  LinkQuery q;
  if (!query) return q;
  for (auto& [key, value] : server::parse_query(*query)) {
    if (key == "slug") q.slug = std::move(value);
    else if (key == "kind") q.kind = std::move(value);
    else if (key == "hash") q.hash = std::move(value);
    else if (key == "route") q.route = std::move(value);
    else if (key == "import") q.import = std::move(value);
    else q.unknown_key = true;
  }
  return q;
}

// The query's hash wins over route, and route over the fragment. A hash or route that fails its
// check refuses the link instead of falling through to the next source.
std::optional<std::string> open_link(const UrlParts& url, const LinkQuery& q, std::string_view path) {
  if (!path.empty() || q.unknown_key) return std::nullopt;
  if (q.hash) {
    if (is_valid_route(*q.hash)) return *q.hash;
    return std::nullopt;
  }
  if (q.route) {
    if (!is_route_name(*q.route)) return std::nullopt;
    // Only the store takes an import: "route=store&slug=my-tpl&kind=screen" gives
    // "#store?import=my-tpl&kind=screen".
    if (q.import || q.slug) {
      if (*q.route != "store") return std::nullopt;
      return build_import_route(q.import ? *q.import : *q.slug, q.kind);
    }
    // A kind qualifies an import, so without one the link is refused.
    if (q.kind) return std::nullopt;
    return "#" + *q.route;
  }
  if (url.fragment) {
    std::string route = "#" + *url.fragment;
    if (is_valid_route(route)) return route;
  }
  return std::nullopt;
}

std::optional<std::string> store_link(const LinkQuery& q, std::string_view path) {
  if (!path.empty() || q.unknown_key || q.route || q.hash) return std::nullopt;
  const std::optional<std::string>& slug = q.import ? q.import : q.slug;
  if (!slug) {
    if (q.kind) return std::nullopt;
    return std::string("#store");
  }
  return build_import_route(*slug, q.kind);
}

std::optional<std::string> import_link(const LinkQuery& q, std::string_view path) {
  if (q.unknown_key) return std::nullopt;
  std::optional<std::string> slug = q.slug ? q.slug : q.import;
  if (slug && !path.empty()) return std::nullopt;
  if (!slug && !path.empty()) slug = std::string(path);
  if (!slug) return std::nullopt;
  return build_import_route(*slug, q.kind);
}

}  // namespace

bool is_valid_route(std::string_view route) {
  if (route.empty() || route.size() > 128 || route.front() != '#') return false;
  static constexpr std::string_view extra = "#&-/=?_";
  return std::all_of(route.begin(), route.end(), [](char c) {
    return is_ascii_alpha(c) || is_digit(c) || extra.find(c) != std::string_view::npos;
  });
}

bool is_route_name(std::string_view name) {
  return !name.empty() && name.size() <= 40 && std::all_of(name.begin(), name.end(), is_name_char);
}

bool is_import_slug(std::string_view slug) { return slug.size() >= 3 && is_route_name(slug); }

// An empty kind counts as absent. The longest result has 14 + 40 + 14 = 68 characters, within the
// limit of is_valid_route.
std::optional<std::string> build_import_route(std::string_view slug, const std::optional<std::string>& kind) {
  if (!is_import_slug(slug)) return std::nullopt;
  std::string route = "#store?import=" + std::string(slug);
  if (kind && !kind->empty()) {
    if (*kind != "template" && *kind != "screen") return std::nullopt;
    route += "&kind=" + *kind;
  }
  return route;
}

std::optional<UrlParts> parse_url(std::string_view text) {
  // Tabs and line breaks anywhere are dropped; C0 controls and blanks at the ends too.
  std::string input;
  input.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  std::string_view s(input);
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);

  UrlParts url;
  if (s.empty() || !is_ascii_alpha(s.front())) return std::nullopt;
  size_t colon = 0;
  while (colon < s.size() && (is_ascii_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' ||
                              s[colon] == '-' || s[colon] == '.'))
    ++colon;
  // A host and port without a scheme still parse, but differently: "localhost:80" has the scheme
  // "localhost", the path "80" and no host.
  if (colon >= s.size() || s[colon] != ':') return std::nullopt;
  for (char c : s.substr(0, colon)) url.scheme.push_back(lower(c));
  std::string_view rest = s.substr(colon + 1);
  const bool special = is_special_scheme(url.scheme);

  auto is_authority_end = [&](char c) { return c == '/' || c == '?' || c == '#' || (special && c == '\\'); };
  bool has_authority = false;
  // These schemes take an authority after any number of slashes, even none: "http:localhost" has
  // the host "localhost". The others need "//"; without it the host stays unset, so
  // parse_handoff_route refuses "korvane:open".
  if (special && url.scheme != "file") {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (has_authority) {
    size_t end = 0;
    while (end < rest.size() && !is_authority_end(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    // The authority was cut at its end first, so an "@" in the path or query cannot shift the
    // host.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // A bracketed host holds colons itself, so its port is looked for only after the "]":
    // "[::1]:80" splits into "[::1]" and "80".
    if (!host.empty() && host.front() == '[') {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      port = host.substr(close + 1);
      host = host.substr(0, close + 1);
      if (!port.empty()) {
        if (port.front() != ':') return std::nullopt;
        port.remove_prefix(1);
      }
    } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
      port = host.substr(c + 1);
      host = host.substr(0, c);
    }
    if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
    if (!port.empty()) {
      std::string_view digits = port;
      while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
      // At most five digits reach stoul, so it cannot overflow. "00080" is cut to "80" and
      // accepted; "65536" is refused.
      if (digits.size() > 5 || std::stoul(std::string(digits)) > 65535) return std::nullopt;
      if (host.empty()) return std::nullopt;
    }
    std::string h;
    if (!host.empty() && host.front() == '[') {
      for (char c : host) h.push_back(lower(c));
    } else {
      for (char c : host) {
        if (is_forbidden_host_char(c)) return std::nullopt;
        if (special && c == '%') return std::nullopt;
        h.push_back(special ? lower(c) : c);
      }
    }
    if (special && h.empty()) return std::nullopt;
    url.host = std::move(h);
  }
  size_t q = rest.find_first_of("?#");
  std::string path(rest.substr(0, q));
  if (special) std::replace(path.begin(), path.end(), '\\', '/');
  url.path = remove_dot_segments(path);
  if (special && url.path.empty()) url.path = "/";
  if (q != std::string_view::npos) {
    rest.remove_prefix(q);
    // A "?" after the "#" belongs to the fragment. In "?route=x#y" the "#" is at 8, so the query
    // is the 7 characters "route=x". A bare "?" gives an empty query, not an absent one.
    if (rest.front() == '?') {
      size_t hash = rest.find('#');
      url.query = std::string(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
      rest = hash == std::string_view::npos ? std::string_view{} : rest.substr(hash);
    }
    if (!rest.empty() && rest.front() == '#') url.fragment = std::string(rest.substr(1));
  }
  return url;
}

std::optional<std::string> parse_handoff_route(std::string_view argument) {
  std::string arg = text::lossy_utf8(argument);
  auto url = parse_url(text::trim(arg));
  if (!url || url->scheme != "korvane" || !url->host) return std::nullopt;
  const std::string& host = *url->host;
  const std::string_view path = trim_slashes(url->path);
  const LinkQuery q = read_link_query(url->query);
  if (host == "open") return open_link(*url, q, path);
  if (host == "store") return store_link(q, path);
  if (host == "import") return import_link(q, path);
  if (is_route_name(host)) {
    if (!path.empty() || url->query) return std::nullopt;
    return "#" + host;
  }
  return std::nullopt;
}

// The JSON writer turns the route into a quoted literal. Browsers fire no hashchange when the hash
// is set to its present value, so the script then dispatches one itself; korvane:handoff follows
// in both cases.
std::string handoff_script(std::string_view route) {
  std::string literal;
  json::Writer w(literal);
  w.string(route);
  return "(() => {const next = " + literal +
         ";if (window.location.hash !== next) {window.location.hash = next;} else {const ev = typeof "
         "HashChangeEvent === 'function'? new HashChangeEvent('hashchange', { oldURL: window.location.href, "
         "newURL: window.location.href }): new Event('hashchange');window.dispatchEvent(ev);}"
         "window.dispatchEvent(new CustomEvent('korvane:handoff', { detail: { hash: next } }));})();";
}

bool is_external_url(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts) {
    // Not a URL a parser accepts: only a web address counts, and then as external.
    std::string head;
    for (char c : url.substr(0, 6)) head.push_back(lower(c));
    return head.starts_with("http:") || head.starts_with("https:");
  }
  // Other schemes, such as mailto, do not count as external web addresses.
  if (parts->scheme != "http" && parts->scheme != "https") return false;
  if (!parts->host || parts->host->empty()) return true;
  return *parts->host != "127.0.0.1" && *parts->host != "localhost";
}

bool has_local_host(std::string_view url) {
  auto parts = parse_url(url);
  return parts && parts->host && (*parts->host == "127.0.0.1" || *parts->host == "localhost");
}

}  // namespace kv::shell
