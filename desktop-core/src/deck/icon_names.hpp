// The names of the deck's built-in 24-by-24 pixel icons, in the icon set's own order.
// Screen packages may name these in their `icon` nodes; this list is the one place
// where the names are kept.
#pragma once

#include <span>
#include <string_view>

namespace kv::deck {

// The 16 names, in dictionary order: cursor, terminal, chrome, ..., globe, sync.
std::span<const std::string_view> builtin_icon_names();

// Whether the name is one of them, compared byte for byte (case matters).
bool is_builtin_icon_name(std::string_view name);

}  // namespace kv::deck
