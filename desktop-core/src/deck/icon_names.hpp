// The names of the deck's built-in 24-by-24 pixel icons. Screen packages may name these
// in their `icon` nodes. The names come from the embedded icon set itself, so the set is
// the one place where they are kept.
#pragma once

#include <span>
#include <string_view>

namespace kv::deck {

// The 16 names in ascending byte order: bolt, calendar, chrome, ..., wechat, window.
std::span<const std::string_view> builtin_icon_names();

// Whether the name is one of them, compared byte for byte (case matters).
bool is_builtin_icon_name(std::string_view name);

}  // namespace kv::deck
