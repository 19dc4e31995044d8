// Small text helpers of the HTTP front: request-target splitting and percent-decoding.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kv::server {

// The path part (without the query) and the query part (without "?") of a request
// target, both as sent. An absolute-form target ("http://host/p?q") gives "/p" and "q".
std::pair<std::string_view, std::string_view> split_target(std::string_view target);

// Decodes %XX escapes; a malformed escape passes through unchanged. With plus_as_space
// a "+" becomes a blank (form data). The result may be any bytes.
std::string percent_decode(std::string_view s, bool plus_as_space = false);

// Whether the raw path is under "/api/" (at least 5 bytes, beginning with "/api/").
inline bool is_api_path(std::string_view raw_path) { return raw_path.size() >= 5 && raw_path.substr(0, 5) == "/api/"; }

// ASCII case-insensitive comparison.
bool iequals(std::string_view a, std::string_view b);

}  // namespace kv::server
