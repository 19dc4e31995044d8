// The screen packages that ship with the program, stored as package texts (CR LF line
// breaks, two-space indentation). Each area adds the packages made for its source types
// to the source-view table (server::SourceViews::add_builtin_package), built with the node
// builders below; the custom screens add their own (the ornaments, and the agents' package,
// the agents lying below the custom screens).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "custom/package.hpp"
#include "server/source_views.hpp"

namespace kv::custom {

using BuiltinScreenPackage = server::BuiltinPackage;

namespace builtin {

// ---- the node tree (each node: type, the type's own fields, then flex) --------------------

struct Node;
using Nodes = std::vector<Node>;

struct TextNode {
  std::string text;
  int size = 0;
  std::string tone;
  std::optional<int> flex;
};
// A column and a row hold the same members; two types tell them apart in the node kind.
struct ContainerNode {
  int gap = 0;
  std::optional<std::string> align;
  Nodes children;
};
struct ColumnNode : ContainerNode {};
struct RowNode : ContainerNode {};
struct DividerNode {};
struct SpacerNode {
  int flex = 0;
};
struct ListNode {
  std::string items;
  std::string itemText;
  std::optional<int> flex;
};
struct MetricNode {
  std::string label;
  std::string value;
  std::string unit;
  int flex = 0;
};
struct BarNode {
  std::string value;
  int segments = 0;
};
using NodeKind = std::variant<TextNode, ColumnNode, RowNode, DividerNode, SpacerNode, ListNode, MetricNode, BarNode>;
struct Node {
  NodeKind kind;
};

Node text(std::string t, int size, const char* tone, std::optional<int> flex = std::nullopt);
// `align` may be null (no "align" member).
Node column(int gap, const char* align, Nodes children);
Node row(int gap, const char* align, Nodes children);
Node divider();
Node spacer(int flex);
Node list(std::string items, std::string item_text, std::optional<int> flex = std::nullopt);
Node metric(std::string label, std::string value, std::string unit, int flex);
Node bar(std::string value, int segments);

// One built-in package; its author is "Korvane".
struct Definition {
  const char* id;
  const char* name;
  const char* version;
  const char* description;
  std::vector<const char*> tags;
  double width_m;
  double height_m;
  std::vector<std::pair<const char*, const char*>> sources;  // name, type
  Node root;
};

// The package with its text: the indented document in its key order, CR LF line breaks.
BuiltinScreenPackage package(const Definition& definition);

}  // namespace builtin

// The custom screens' own built-in packages: the agents' quotas and the ornaments.
void add_own_builtin_packages(server::SourceViews& views);

// The built-in packages of the table, in the order in which they are stored and read.
std::vector<BuiltinScreenPackage> builtin_screen_packages(const server::SourceViews& kinds);

// Parses each text in order; the first that fails gives "内置屏幕包 <id> 无效：<errors>"
// with its error texts joined by "；".
Result<std::vector<ScreenPackage>> parse_builtin_screen_packages(std::span<const BuiltinScreenPackage> builtins,
                                                                 const server::SourceViews& kinds);

}  // namespace kv::custom
