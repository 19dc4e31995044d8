// ASCII letter case for protocol tokens, header names and the like (never locale-dependent).
#pragma once

#include <string>
#include <string_view>

namespace kv {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII case-insensitive equality.
bool ascii_iequals(std::string_view a, std::string_view b);

// Whether `s` begins with `prefix`, ASCII letters in either case.
bool ascii_istarts_with(std::string_view s, std::string_view prefix);

// `s` with its ASCII capitals in lower case (other bytes as they are).
std::string ascii_lowered(std::string_view s);

}  // namespace kv
