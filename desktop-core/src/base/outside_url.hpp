// The rule for the addresses of outgoing requests that users, packages and release
// manifests supply: a textual rule on the address as written (nothing is normalised
// first), shared by every area that reads outside data.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.hpp"

namespace kv {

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

}  // namespace kv
