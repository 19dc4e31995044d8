// The HTML named character references (the HTML standard's list), as a generated table
// (news/html_entities.cpp, written by scripts/gen-html-entities).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kv::news {

// The UTF-8 text of a reference name as the list writes it: with its ';' ("amp;",
// "hellip;"), or without it for the old names that may be written so ("amp", "nbsp").
// Nothing for a name not in the list.
std::optional<std::string_view> named_reference(std::string_view name);

// Number of names in the list.
size_t named_reference_count();

}  // namespace kv::news
