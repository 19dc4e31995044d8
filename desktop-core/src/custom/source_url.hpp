// Addresses of outgoing requests that users or packages supply, the removal of stored
// credentials from a package, and the hosts a package talks to. These are textual
// rules on the address as written; nothing is normalised first.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace kv::custom {

struct DataSource;

inline constexpr size_t kMaxUrlBytes = 2048;

enum class UrlScheme { Http, Https };

struct HttpUrlParts {
  UrlScheme scheme;
  std::string host;  // as written; a bracketed literal keeps its brackets
};

// The scheme and host of an http:// or https:// URL, or nothing when it is not one.
std::optional<HttpUrlParts> parse_http_url(std::string_view url);

// https:// to any well-formed host; http:// only to 127.0.0.1 or localhost.
bool check_http_url(std::string_view url);

// Removes every Authorization header (any letter case) from the package's http sources,
// and drops `headers` objects left empty. True when at least one header was removed.
bool strip_source_headers(json::Value& package);

// The distinct hosts of the http sources, in order of first appearance.
std::vector<std::string> source_hosts(std::span<const DataSource> sources);

// ASCII case-insensitive equality.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace kv::custom
