/*
 * Turns package definitions written in C++ into the JSON texts of the built-in packages. The node
 * builders make a tree, a Definition joins it with the package's data, and package() copies both
 * into a PackageDocument, serialises that and converts its line breaks. add_own_builtin_packages
 * puts the results into the source-view table. parse_builtin_screen_packages later reads such
 * texts with parse_screen_package, so a definition has to satisfy that parser too.
 */
#include "custom/builtins.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace kv::custom {
namespace {

using namespace builtin;

// The value stored for one source in the document; the source's name is the key beside it and so
// is not a member.
struct SourceType {
  std::string type;
};
struct PackageSize {
  double widthM = 0;
  double heightM = 0;
};
// The package document in its key order.
struct PackageDocument {
  // package() leaves this member and the author at their defaults, so the built-in documents made
  // here share both.
  std::string format = "korvane.screen/1";
  std::string id;
  std::string name;
  std::string author = "Korvane";
  std::string version;
  std::string description;
  std::vector<std::string> tags;
  PackageSize size;
  json::Entries<SourceType> sources;
  Node root;
};

}  // namespace
}  // namespace kv::custom

namespace kv::json {
using kv::custom::builtin::BarNode;
using kv::custom::builtin::ColumnNode;
using kv::custom::builtin::ContainerNode;
using kv::custom::builtin::DividerNode;
using kv::custom::builtin::ListNode;
using kv::custom::builtin::MetricNode;
using kv::custom::builtin::Node;
using kv::custom::builtin::NodeKind;
using kv::custom::PackageDocument;
using kv::custom::PackageSize;
using kv::custom::builtin::RowNode;
using kv::custom::SourceType;
using kv::custom::builtin::SpacerNode;
using kv::custom::builtin::TextNode;
// The tuple's order is the order of the written keys. A flex without a value leaves the key out:
// text("CODEX", 12, "g72") is written with text, size and tone only, beside its type.
template <>
struct RecordDef<TextNode> {
  static constexpr auto fields =
      std::make_tuple(required("text", &TextNode::text), required("size", &TextNode::size),
                      required("tone", &TextNode::tone), required("flex", &TextNode::flex).omit_when_absent());
};
// The children are nodes again, so writing a container comes back to Codec<Node> for each child
// and descends through the tree.
template <>
struct RecordDef<ContainerNode> {
  static constexpr auto fields =
      std::make_tuple(required("gap", &ContainerNode::gap),
                      required("align", &ContainerNode::align).omit_when_absent(),
                      required("children", &ContainerNode::children));
};
// The inherited member pointers point into ContainerNode, which works because the column derives
// from it. A column and a row thus have the same keys and differ only in the type name.
template <>
struct RecordDef<ColumnNode> : RecordDef<ContainerNode> {};
template <>
struct RecordDef<RowNode> : RecordDef<ContainerNode> {};
// With no fields of its own, a divider is written as its type alone.
template <>
struct RecordDef<DividerNode> {
  static constexpr auto fields = std::make_tuple();
};
template <>
struct RecordDef<SpacerNode> {
  static constexpr auto fields = std::make_tuple(required("flex", &SpacerNode::flex));
};
template <>
struct RecordDef<ListNode> {
  static constexpr auto fields =
      std::make_tuple(required("items", &ListNode::items), required("itemText", &ListNode::itemText),
                      required("flex", &ListNode::flex).omit_when_absent());
};
// Here flex is a plain int and is written even when it is 0, unlike the optional flex of a text or
// a list.
template <>
struct RecordDef<MetricNode> {
  static constexpr auto fields =
      std::make_tuple(required("label", &MetricNode::label), required("value", &MetricNode::value),
                      required("unit", &MetricNode::unit), required("flex", &MetricNode::flex));
};
template <>
struct RecordDef<BarNode> {
  static constexpr auto fields =
      std::make_tuple(required("value", &BarNode::value), required("segments", &BarNode::segments));
};
template <>
struct VariantDef<NodeKind> {
  static constexpr std::string_view tag = "type";
  // The names stand in the order of NodeKind's alternatives, from TextNode at index 0 to BarNode
  // at index 7. Nothing else ties a name to its type, so an alternative added, removed or moved
  // there needs the same change here.
  static constexpr std::array<std::string_view, 8> names{"text",   "column", "row",    "divider",
                                                         "spacer", "list",   "metric", "bar"};
};
template <>
struct Codec<Node> {
  // Node exists so that the variant can contain itself through Nodes. It is written as its kind
  // directly, with no extra object level.
  static void write(Writer& w, const Node& n) { write_tagged(w, n.kind); }
};
template <>
struct RecordDef<SourceType> {
  static constexpr auto fields = std::make_tuple(required("type", &SourceType::type));
};
template <>
struct RecordDef<PackageSize> {
  static constexpr auto fields =
      std::make_tuple(required("widthM", &PackageSize::widthM), required("heightM", &PackageSize::heightM));
};
template <>
struct RecordDef<PackageDocument> {
  using D = PackageDocument;
  static constexpr auto fields = std::make_tuple(
      required("format", &D::format), required("id", &D::id), required("name", &D::name),
      required("author", &D::author), required("version", &D::version), required("description", &D::description),
      required("tags", &D::tags), required("size", &D::size), required("sources", &D::sources),
      required("root", &D::root));
};
}  // namespace kv::json

// These come after the RecordDef specialisations because a specialisation must be declared before
// the first use that would instantiate it. Only writers are made: reading the texts back goes
// through parse_screen_package and not through these records.
KV_JSON_WRITER(kv::custom::SourceType);
KV_JSON_WRITER(kv::custom::PackageSize);
KV_JSON_WRITER(kv::custom::PackageDocument);

namespace kv::custom {
namespace builtin {

// ---- node builders ------------------------------------------------------------------

Node text(std::string t, int size, const char* tone, std::optional<int> flex) {
  // The tone becomes a std::string, so it must not be null; only the align of a column or row may
  // be.
  return {TextNode{std::move(t), size, tone, flex}};
}

namespace {

// Null gives no value and so no key, while an empty string would still be written as an align
// member.
std::optional<std::string> align_of(const char* align) {
  return align != nullptr ? std::optional<std::string>(align) : std::nullopt;
}

}  // namespace

Node column(int gap, const char* align, Nodes children) {
  // The nested braces fill, from the outside in, the Node, its ColumnNode and that type's
  // ContainerNode base, which counts as the first element of the aggregate.
  return {ColumnNode{{gap, align_of(align), std::move(children)}}};
}

Node row(int gap, const char* align, Nodes children) { return {RowNode{{gap, align_of(align), std::move(children)}}}; }

Node divider() { return {DividerNode{}}; }

Node spacer(int flex) { return {SpacerNode{flex}}; }

Node list(std::string items, std::string item_text, std::optional<int> flex) {
  return {ListNode{std::move(items), std::move(item_text), flex}};
}

Node metric(std::string label, std::string value, std::string unit, int flex) {
  return {MetricNode{std::move(label), std::move(value), std::move(unit), flex}};
}

Node bar(std::string value, int segments) { return {BarNode{std::move(value), segments}}; }

// ---- packages --------------------------------------------------------------------------

BuiltinScreenPackage package(const Definition& s) {
  // The definition holds plain C strings, which are copied into the document's own strings here,
  // so none of its text pointers may be null.
  PackageDocument doc;
  doc.id = s.id;
  doc.name = s.name;
  doc.version = s.version;
  doc.description = s.description;
  doc.tags.assign(s.tags.begin(), s.tags.end());
  doc.size = PackageSize{s.width_m, s.height_m};
  // Sources are appended as name and type pairs in the definition's order.
  for (const auto& [name, type] : s.sources) doc.sources.emplace_back(name, SourceType{type});
  doc.root = s.root;
  // The added line feed ends the last line, so after the conversion below the text closes with CR
  // LF.
  const std::string lf = json::to_json(doc, json::Writer::Style::Pretty) + "\n";
  std::string crlf;
  // The extra eighth is room for the added carriage returns: 800 bytes reserve 900, enough for 100
  // lines. A text with more line breaks still comes out right, with a further allocation.
  crlf.reserve(lf.size() + lf.size() / 8);
  for (char c : lf) {
    // JSON escapes a line feed inside a string, so each raw one is a line break of the layout.
    // "{\n}\n" with 4 bytes becomes "{\r\n}\r\n" with 6.
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  return BuiltinScreenPackage{s.id, std::move(crlf)};
}

}  // namespace builtin

namespace {

using namespace builtin;

// One agent's line: label, five-hour use, its countdown, weekly use and its countdown. `p` is the
// path put in front of each field, so "agents.codex" gives "{{agents.codex.fiveHour.usedPercent |
// round}}". Both metrics have flex 1, while the texts have none.
Node agent_row(const char* label, const std::string& p) {
  return row(8, "center",
             {text(label, 12, "g72"),
              metric("5H", "{{" + p + ".fiveHour.usedPercent | round}}", "%", 1),
              text("{{" + p + ".fiveHour.resetsAt | countdown}}", 10, "g48"),
              metric("WK", "{{" + p + ".weekly.usedPercent | round}}", "%", 1),
              text("{{" + p + ".weekly.resetsAt | countdown}}", 10, "g48")});
}

// The placeholders go into the package text as they are; nothing in the builders fills them in.
const char* const kTime = "{{clock.hh}}:{{clock.mm}}";

// The decorative clocks: a title, a divider, the time and a date line.
Node clock_face(Node title, Node date_line) {
  return column(6, "center", {std::move(title), divider(), text(kTime, 24, "g100"), std::move(date_line)});
}

// The voxel desk ornaments: a header row, a divider, the time, a caption and the date.
Node voxel_desk(const char* header, const char* caption) {
  // The spacer is the only child of the header row with a flex; the two texts around it have none.
  return column(6, "center",
                {row(8, "center", {text("3D STACK", 10, "g48"), spacer(1), text(header, 10, "g72")}),
                 divider(), text(kTime, 24, "g100"), text(caption, 12, "g72"),
                 text("{{clock.date}} {{clock.weekday}}", 10, "g48")});
}

// The clockwork ornaments: a caption, the time, a divider and the date with a detail.
Node clockwork_face(const char* caption, const char* detail) {
  // The explicit std::string is needed because two C strings cannot be joined with +.
  return column(6, "center",
                {text(caption, 10, "g48"), text(kTime, 24, "g100"), divider(),
                 text(std::string("{{clock.date}} {{clock.weekday}} · ") + detail, 12, "g72")});
}

// The kinetic ornaments: a header row in place of the title, and a tempo in the date line.
Node kinetic_face(const char* badge, const char* name, const char* tempo) {
  // The header row takes the title's place in clock_face, so the column holds the row, the
  // divider, the time and the tempo line, in that order.
  return clock_face(row(6, "center", {text(badge, 10, "g48"), spacer(1), text(name, 10, "g72")}),
                    text(std::string(tempo) + " · {{clock.date}} {{clock.weekday}}", 10, "g48"));
}

// The ornaments: they show the clock, which the glasses draw, and no area's data.
std::vector<Definition> ornaments() {
  // Shared by all the ornaments: one source whose name and type are both "clock", the word that
  // their placeholders begin with.
  const std::vector<std::pair<const char*, const char*>> clock = {{"clock", "clock"}};
  std::vector<Definition> s;
  // The members are given by position: id, name, version, description, tags, width, height,
  // sources, root. The two sizes are both doubles, so swapping them would still compile.
  s.push_back({"xmas-tree-voxel", "像素圣诞树", "1.0.0", "Sprite-Stacking 3D 切片堆叠像素圣诞树，支持旋转与彩灯闪烁",
               {"decor", "sprite-stack", "xmas", "builtin"}, 0.56, 0.56, clock,
               clock_face(text("VOXEL TREE", 12, "g100"),
                          text("{{clock.date}} {{clock.weekday}} · SPRITE STACK", 10, "g48"))});
  s.push_back({"voxel-snowman", "像素堆叠雪人", "1.0.0", "Sprite-Stacking 3D 旋转像素雪人与飘雪摆件",
               {"decor", "sprite-stack", "fun", "builtin"}, 0.52, 0.52, clock,
               clock_face(text("VOXEL SNOWMAN", 12, "g100"),
                          text("{{clock.date}} {{clock.weekday}} · SPRITE STACK", 10, "g48"))});
  s.push_back({"voxel-fireplace", "像素暖炉篝火", "1.0.0", "3D体素堆叠像素篝火暖炉，石环、交叉木柴与摇曳火星实时旋转",
               {"voxel", "sprite-stack", "cozy", "fireplace"}, 0.6, 0.48, clock,
               voxel_desk("VOXEL HEARTH", "像素暖炉篝火 · 24L")});
  s.push_back({"voxel-desk-cat", "像素招财桌宠", "1.0.0", "3D体素堆叠招财三花桌宠猫，坐垫、招财爪、金铃铛与翘尾实时旋转",
               {"voxel", "sprite-stack", "cozy", "cat"}, 0.52, 0.52, clock,
               voxel_desk("VOXEL NEKO", "像素招财桌宠 · 26L")});
  // The detail given to clockwork_face is fixed text that ends the date line, here "{{clock.date}}
  // {{clock.weekday}} · TIERS 4".
  s.push_back({"xmas-tree-anatomy", "精密机械圣诞树", "1.0.0",
               "四层精密车削金属圣诞树仪：蜗轮转盘、发光五角星顶饰与相位转速表",
               {"anatomy", "holiday", "clockwork", "builtin"}, 0.64, 0.58, clock,
               clockwork_face("ANATOMY · 精密机械圣诞树", "TIERS 4")});
  s.push_back({"anatomy-orrery", "精密浑天仪", "1.0.0", "桌面发条浑天仪：三层同轴齿轮组驱动水星、地月与土星光环谐波公转",
               {"anatomy", "orrery", "astronomy", "builtin"}, 0.64, 0.54, clock,
               clockwork_face("ANATOMY · 精密浑天仪", "GEAR 1:4.15")});
  // The tempo is fixed text too and opens the last line: "96 BPM · 625ms" stands before the date.
  // At 96 beats a minute one beat lasts 60000 / 96 = 625 ms, so the two numbers have to change
  // together.
  s.push_back({"anatomy-metronome", "机械节拍摆仪", "1.0.0", "等轴测机械擒纵节拍摆仪，滑动配重实时调节摆频与节拍脉动",
               {"anatomy", "metronome", "kinetic", "builtin"}, 0.56, 0.56, clock,
               kinetic_face("AN·03", "机械节拍摆仪", "96 BPM · 625ms")});
  s.push_back({"anatomy-musicbox", "机械雪球八音盒", "1.0.0", "等轴测发条八音盒与齿轮联动微缩雪球转台，针筒拨齿同步律动",
               {"anatomy", "musicbox", "kinetic", "builtin"}, 0.62, 0.56, clock,
               kinetic_face("AN·04", "机械雪球八音盒", "108 BPM · BAR 1.1")});
  return s;
}

}  // namespace

void add_own_builtin_packages(server::SourceViews& views) {
  // The agents lie below the custom screens: their package is made here, for their type.
  views.add_builtin_package(
      "agents",
      package({"agent-limits", "AI 额度", "1.0.0", "Codex 与 Claude Code 的 5 小时 / 本周额度",
               {"agents", "builtin"}, 0.9, 0.3, {{"agents", "agents"}},
               column(8, nullptr, {agent_row("CODEX", "agents.codex"), agent_row("CLAUDE", "agents.claude")})}));
  // The ornaments follow the agents' package, in the order of their list. Each text is built once,
  // when this function runs.
  for (const Definition& d : ornaments()) views.add_builtin_package("", package(d));
}

std::vector<BuiltinScreenPackage> builtin_screen_packages(const server::SourceViews& kinds) {
  return kinds.builtin_packages();
}

Result<std::vector<ScreenPackage>> parse_builtin_screen_packages(std::span<const BuiltinScreenPackage> builtins,
                                                                 const server::SourceViews& kinds) {
  std::vector<ScreenPackage> out;
  out.reserve(builtins.size());
  for (const auto& b : builtins) {
    // The table goes to the parser along with the text, so parsing takes place against the source
    // types held in `kinds`.
    PackageResult r = parse_screen_package(b.text, kinds);
    // The first bad package ends the whole call, and the packages parsed before it are dropped
    // with `out`. An empty span gives an empty list and no error.
    if (!r.ok()) return Error(concat("内置屏幕包 ", b.id, " 无效：", r.joined_errors("；")));
    out.push_back(std::move(*r.package));
  }
  return out;
}

}  // namespace kv::custom
