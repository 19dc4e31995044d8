// ASCII letter case for protocol tokens, header names and the like (never locale-dependent).
#pragma once

#include <string_view>

namespace kv {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII case-insensitive equality.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace kv
