// The display-node tree of a screen package (its `root`). It is only checked here; the
// tree itself is sent on to the glasses as it was written.
#pragma once

#include <cstddef>
#include <string_view>

#include "custom/templates.hpp"
#include "json/value.hpp"

namespace kv::custom {

inline constexpr int kMaxNodeDepth = 6;     // the root is level 1
inline constexpr size_t kMaxNodeCount = 64;
inline constexpr size_t kMaxSparkValues = 60;

// Checks one node and, for rows and columns, its children (depth first, document order).
// `path` is the node's name in messages ("root", "root.children[0]", ...).
void validate_screen_node(ValidationContext& ctx, const json::Value& node, std::string_view path,
                          int depth);

// A JSON number within [0, max], else "<path>.<field>：需为 0 ~ <max> 之间的数值".
void validate_node_number(ValidationContext& ctx, const json::Value& value, std::string_view path,
                          std::string_view field, double max);

// The field checked as a template string when present, else "<path>：缺少 <field>".
void validate_template_field(ValidationContext& ctx, const json::Value& node, std::string_view path,
                             std::string_view field, bool single_binding, bool allow_item);

}  // namespace kv::custom
