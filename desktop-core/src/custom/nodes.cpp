/*
 * Checks the node tree of a screen package and collects the problems as messages in the
 * ValidationContext instead of stopping at the first one. validate_screen_node handles one node:
 * it applies the depth and count limits, finds the type in a table, refuses unknown fields, checks
 * the fields common to all types and then calls the check for that type. The container check calls
 * it again for each child with a longer path and a greater depth. The context's node_count runs
 * across the whole walk, so it has to start fresh for each package.
 */
#include "custom/nodes.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>

#include "deck/area.hpp"

namespace kv::custom {
namespace {

// Repeats the names of kNodeTypes by hand for the error text, so a new type has to be added in
// both places.
constexpr std::string_view kUnknownTypeTail =
    "（row / column / spacer / text / metric / bar / spark / icon / list / divider）";

// A node type and its own fields (unused slots are empty).
struct NodeType {
  std::string_view name;
  std::array<std::string_view, 4> fields;

  // The test for an empty key is needed because unused slots are empty views: without it a member
  // named "" would pass as a field of any type with a free slot, such as divider.
  bool has_field(std::string_view key) const {
    return !key.empty() && std::find(fields.begin(), fields.end(), key) != fields.end();
  }
};

// The table decides which fields a type accepts, while the check functions decide their values. A
// field added only here would be accepted unchecked. The text type already fills all four slots.
constexpr std::array<NodeType, 10> kNodeTypes = {{
    {"row", {"gap", "align", "children"}},
    {"column", {"gap", "align", "children"}},
    {"spacer", {}},
    {"text", {"text", "size", "tone", "maxLines"}},
    {"metric", {"label", "value", "unit"}},
    {"bar", {"value", "segments"}},
    {"spark", {"values"}},
    {"icon", {"icon"}},
    {"list", {"items", "itemText"}},
    {"divider", {}},
}};

const NodeType* find_type(std::string_view name) {
  for (const auto& t : kNodeTypes)
    if (t.name == name) return &t;
  return nullptr;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), s) != options.end();
}

// A JSON integer written without fraction or exponent, at least zero.
bool is_whole(const json::Value* v) { return v != nullptr && v->kind() == json::Kind::UInt; }

// The last member with this key: a repeated key counts with its last value.
const json::Value* member(const json::Value& obj, std::string_view key) {
  // Going through all members without an early exit is what makes the last one win.
  const json::Value* found = nullptr;
  for (const auto& m : obj.as_object())
    if (m.first == key) found = &m.second;
  return found;
}

// A numeric value is a share from 0 to 1, so 0.5 passes and 1.2 does not. Anything else must be a
// template made of a single binding.
void check_bar(ValidationContext& ctx, const json::Value& node, std::string_view path) {
  const json::Value* value = member(node, "value");
  if (value == nullptr) {
    push_validation_error(ctx, concat(path, "：bar 节点缺少 value"));
  } else if (value->is_number()) {
    validate_node_number(ctx, *value, path, "value", 1);
  } else {
    validate_template_string(ctx, *value, path, "value", true, false);
  }
  const json::Value* segments = member(node, "segments");
  // The kind is tested before as_uint is called. 8 passes; 0, 41, -1 and 8.0 are refused.
  if (segments != nullptr &&
      !(is_whole(segments) && segments->as_uint() >= 1 && segments->as_uint() <= 40)) {
    push_validation_error(ctx, concat(path, ".segments：需为 1 ~ 40 的整数"));
  }
}

void check_text(ValidationContext& ctx, const json::Value& node, std::string_view path) {
  validate_template_field(ctx, node, path, "text", false, false);
  // The optional fields below are skipped when absent, but an explicit null counts as present and
  // is refused.
  const json::Value* size = member(node, "size");
  if (size != nullptr &&
      !(is_whole(size) && (size->as_uint() == 10 || size->as_uint() == 12 || size->as_uint() == 24))) {
    push_validation_error(ctx, concat(path, ".size：只能是 10 / 12 / 24"));
  }
  const json::Value* tone = member(node, "tone");
  if (tone != nullptr &&
      !(tone->is_string() && one_of(tone->as_string(), {"g100", "g72", "g48", "g24"}))) {
    push_validation_error(ctx, concat(path, ".tone：只能是 g100 / g72 / g48 / g24"));
  }
  const json::Value* max_lines = member(node, "maxLines");
  if (max_lines != nullptr &&
      !(is_whole(max_lines) && max_lines->as_uint() >= 1 && max_lines->as_uint() <= 4)) {
    push_validation_error(ctx, concat(path, ".maxLines：需为 1 ~ 4 的整数"));
  }
}

void check_icon(ValidationContext& ctx, const json::Value& node, std::string_view path) {
  const json::Value* icon = member(node, "icon");
  // A missing icon and one that is not a string give the same message.
  if (icon == nullptr || !icon->is_string()) {
    push_validation_error(ctx, concat(path, "：icon 节点缺少 icon"));
  } else if (!deck::is_builtin_icon_name(icon->as_string())) {
    push_validation_error(ctx, concat(path, ".icon：「", icon->as_string(), "」不是内置图标"));
  }
}

void check_spark(ValidationContext& ctx, const json::Value& node, std::string_view path) {
  const json::Value* values = member(node, "values");
  if (values == nullptr) {
    push_validation_error(ctx, concat(path, "：spark 节点缺少 values"));
  } else if (values->is_array()) {
    const auto& arr = values->as_array();
    // An empty array passes. The numbers have no range limit, and a bad array gives one message
    // however many elements are wrong.
    bool ok = arr.size() <= kMaxSparkValues &&
              std::all_of(arr.begin(), arr.end(), [](const json::Value& e) { return e.is_number(); });
    if (!ok) {
      push_validation_error(
          ctx, concat(path, ".values：最多 ", std::to_string(kMaxSparkValues), " 个数值"));
    }
  } else {
    validate_template_string(ctx, *values, path, "values", true, false);
  }
}

void check_metric(ValidationContext& ctx, const json::Value& node, std::string_view path) {
  if (const json::Value* label = member(node, "label"))
    validate_template_string(ctx, *label, path, "label", false, false);
  if (const json::Value* unit = member(node, "unit"))
    validate_template_string(ctx, *unit, path, "unit", false, false);
  const json::Value* value = member(node, "value");
  // A number of any size is accepted as it stands; everything else is checked as a template, which
  // here may be more than a single binding.
  if (value == nullptr) {
    push_validation_error(ctx, concat(path, "：metric 节点缺少 value"));
  } else if (!value->is_number()) {
    validate_template_string(ctx, *value, path, "value", false, false);
  }
}

void check_container(ValidationContext& ctx, const json::Value& node, std::string_view path,
                     int depth) {
  if (const json::Value* gap = member(node, "gap")) validate_node_number(ctx, *gap, path, "gap", 64);
  const json::Value* align = member(node, "align");
  if (align != nullptr &&
      !(align->is_string() && one_of(align->as_string(), {"start", "center", "end"}))) {
    push_validation_error(ctx, concat(path, ".align：只能是 start / center / end"));
  }
  const json::Value* children = member(node, "children");
  // A container without children is valid.
  if (children == nullptr) return;
  if (!children->is_array()) {
    push_validation_error(ctx, concat(path, ".children：必须是数组"));
    return;
  }
  const auto& arr = children->as_array();
  for (size_t i = 0; i < arr.size(); ++i) {
    // The index makes the message point at the exact node: the third child of a node at path P is
    // reported as P.children[2].
    std::string child_path = concat(path, ".children[", std::to_string(i), "]");
    validate_screen_node(ctx, arr[i], child_path, depth + 1);
  }
}

}  // namespace

// Both ends of the range are allowed. A number written as a string, such as "5", is refused with
// the same message as one out of range.
void validate_node_number(ValidationContext& ctx, const json::Value& value, std::string_view path,
                          std::string_view field, double max) {
  if (value.is_number()) {
    double d = value.as_double();
    if (d >= 0 && d <= max) return;
  }
  push_validation_error(ctx, concat(path, ".", field, "：需为 0 ~ ", short_decimal(max),
                                    " 之间的数值"));
}

void validate_template_field(ValidationContext& ctx, const json::Value& node, std::string_view path,
                             std::string_view field, bool single_binding, bool allow_item) {
  // member reads the node as an object, so a node of another kind is treated as lacking the field.
  const json::Value* value = node.is_object() ? member(node, field) : nullptr;
  if (value == nullptr) {
    push_validation_error(ctx, concat(path, "：缺少 ", field));
    return;
  }
  validate_template_string(ctx, *value, path, field, single_binding, allow_item);
}

void validate_screen_node(ValidationContext& ctx, const json::Value& node, std::string_view path,
                          int depth) {
  // Children are only looked into down to the last allowed level, so this recursion
  // is at most kMaxNodeDepth + 1 calls deep whatever the input.
  if (depth > kMaxNodeDepth) {
    // A node past the limit is neither counted nor looked into, so a subtree that is too deep
    // yields one message at its top.
    push_validation_error(ctx, concat(path, "：节点嵌套超过 ", std::to_string(kMaxNodeDepth), " 层"));
    return;
  }
  // Counted before the type of the value is known, so children that are not objects use up the
  // limit too.
  ++ctx.node_count;
  // Testing for equality reports the excess once, at the first node over the limit; a "greater
  // than" would repeat the message for each further node. The walk goes on afterwards.
  if (ctx.node_count == kMaxNodeCount + 1) {
    push_validation_error(ctx, concat("节点总数超过 ", std::to_string(kMaxNodeCount), " 个"));
  }
  if (!node.is_object()) {
    push_validation_error(ctx, concat(path, "：节点必须是对象"));
    return;
  }
  const json::Value* type_value = member(node, "type");
  const NodeType* type =
      (type_value != nullptr && type_value->is_string()) ? find_type(type_value->as_string()) : nullptr;
  if (type == nullptr) {
    // A missing type or one that is not a string is shown as an empty name in the message.
    std::string_view shown =
        (type_value != nullptr && type_value->is_string()) ? std::string_view(type_value->as_string())
                                                           : std::string_view();
    push_validation_error(ctx, concat(path, "：未知节点类型「", shown, "」", kUnknownTypeTail));
    // Without a known type there is no list of fields to check against, so the node's other
    // members and children are not examined.
    return;
  }
  // Walks the raw members, so each unsupported field gets its own message, and the checks of the
  // supported ones still follow.
  for (const auto& [key, value] : node.as_object()) {
    if (key == "type" || key == "flex" || key == "visibleIf" || type->has_field(key)) continue;
    push_validation_error(ctx, concat(path, "：", type->name, " 节点不支持字段「", key, "」"));
  }
  if (const json::Value* flex = member(node, "flex")) validate_node_number(ctx, *flex, path, "flex", 12);
  if (const json::Value* visible_if = member(node, "visibleIf"))
    validate_template_string(ctx, *visible_if, path, "visibleIf", true, false);

  // spacer and divider have no branch because they have no fields of their own.
  const std::string_view t = type->name;
  if (t == "bar") check_bar(ctx, node, path);
  else if (t == "text") check_text(ctx, node, path);
  else if (t == "icon") check_icon(ctx, node, path);
  else if (t == "list") {
    // A list needs both fields. items must be a single binding, while itemText is the one template
    // in these checks that may refer to the current item.
    validate_template_field(ctx, node, path, "items", true, false);
    validate_template_field(ctx, node, path, "itemText", false, true);
  } else if (t == "spark") check_spark(ctx, node, path);
  else if (t == "metric") check_metric(ctx, node, path);
  else if (t == "row" || t == "column") check_container(ctx, node, path, depth);
}

}  // namespace kv::custom
