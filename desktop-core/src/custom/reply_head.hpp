// The two header values of a data service's reply that decide whether its body is read:
// the content type and the announced length.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kv::custom {

// Whether a Content-Type value declares JSON: its part before any ";", trimmed and in
// small letters, is "application/json" or ends with "+json"; a value with a byte outside
// 32 to 126 (tab aside) or no value at all does not.
bool is_json_content_type(std::optional<std::string_view> content_type);

// A Content-Length value as a byte count: decimal digits only; nothing for anything else
// (empty, signs, spaces, a count past 64 bits).
std::optional<uint64_t> parse_content_length(std::string_view value);

}  // namespace kv::custom
