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

struct SourceType {
  std::string type;
};
struct PackageSize {
  double widthM = 0;
  double heightM = 0;
};
// The package document in its key order.
struct PackageDocument {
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
using kv::custom::BarNode;
using kv::custom::ColumnNode;
using kv::custom::ContainerNode;
using kv::custom::DividerNode;
using kv::custom::ListNode;
using kv::custom::MetricNode;
using kv::custom::Node;
using kv::custom::NodeKind;
using kv::custom::PackageDocument;
using kv::custom::PackageSize;
using kv::custom::RowNode;
using kv::custom::SourceType;
using kv::custom::SpacerNode;
using kv::custom::TextNode;
template <>
struct RecordDef<TextNode> {
  static constexpr auto fields =
      std::make_tuple(required("text", &TextNode::text), required("size", &TextNode::size),
                      required("tone", &TextNode::tone), required("flex", &TextNode::flex).omit_when_absent());
};
template <>
struct RecordDef<ContainerNode> {
  static constexpr auto fields =
      std::make_tuple(required("gap", &ContainerNode::gap),
                      required("align", &ContainerNode::align).omit_when_absent(),
                      required("children", &ContainerNode::children));
};
template <>
struct RecordDef<ColumnNode> : RecordDef<ContainerNode> {};
template <>
struct RecordDef<RowNode> : RecordDef<ContainerNode> {};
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
  static constexpr std::array<std::string_view, 8> names{"text",   "column", "row",    "divider",
                                                         "spacer", "list",   "metric", "bar"};
};
template <>
struct Codec<Node> {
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

KV_JSON_WRITER(kv::custom::SourceType);
KV_JSON_WRITER(kv::custom::PackageSize);
KV_JSON_WRITER(kv::custom::PackageDocument);

namespace kv::custom {
namespace {

// ---- node builders ------------------------------------------------------------------

Node text(std::string t, int size, const char* tone, std::optional<int> flex = std::nullopt) {
  return {TextNode{std::move(t), size, tone, flex}};
}

std::optional<std::string> align_of(const char* align) {
  return align != nullptr ? std::optional<std::string>(align) : std::nullopt;
}

Node column(int gap, const char* align, Nodes children) {
  return {ColumnNode{{gap, align_of(align), std::move(children)}}};
}

Node row(int gap, const char* align, Nodes children) { return {RowNode{{gap, align_of(align), std::move(children)}}}; }

Node divider() { return {DividerNode{}}; }

Node spacer(int flex) { return {SpacerNode{flex}}; }

Node list(std::string items, std::string item_text, std::optional<int> flex = std::nullopt) {
  return {ListNode{std::move(items), std::move(item_text), flex}};
}

Node metric(std::string label, std::string value, std::string unit, int flex) {
  return {MetricNode{std::move(label), std::move(value), std::move(unit), flex}};
}

Node bar(std::string value, int segments) { return {BarNode{std::move(value), segments}}; }

// ---- packages --------------------------------------------------------------------------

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

std::string package_text(const Definition& s) {
  PackageDocument doc;
  doc.id = s.id;
  doc.name = s.name;
  doc.version = s.version;
  doc.description = s.description;
  doc.tags.assign(s.tags.begin(), s.tags.end());
  doc.size = PackageSize{s.width_m, s.height_m};
  for (const auto& [name, type] : s.sources) doc.sources.emplace_back(name, SourceType{type});
  doc.root = s.root;
  const std::string lf = json::to_json(doc, json::Writer::Style::Pretty) + "\n";
  std::string crlf;
  crlf.reserve(lf.size() + lf.size() / 8);
  for (char c : lf) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  return crlf;
}

Node agent_row(const char* label, const std::string& p) {
  return row(8, "center",
             {text(label, 12, "g72"),
              metric("5H", "{{" + p + ".fiveHour.usedPercent | round}}", "%", 1),
              text("{{" + p + ".fiveHour.resetsAt | countdown}}", 10, "g48"),
              metric("WK", "{{" + p + ".weekly.usedPercent | round}}", "%", 1),
              text("{{" + p + ".weekly.resetsAt | countdown}}", 10, "g48")});
}

const char* const kTemp = "{{weather.tempC | round}}°";
const char* const kCityDot = "{{weather.city}} · {{weather.textZh}}";
const char* const kTime = "{{clock.hh}}:{{clock.mm}}";

// The decorative clocks: a title, a divider, the time and a date line.
Node clock_face(Node title, Node date_line) {
  return column(6, "center", {std::move(title), divider(), text(kTime, 24, "g100"), std::move(date_line)});
}

// The voxel desk ornaments: a header row, a divider, the time, a caption and the date.
Node voxel_desk(const char* header, const char* caption) {
  return column(6, "center",
                {row(8, "center", {text("3D STACK", 10, "g48"), spacer(1), text(header, 10, "g72")}),
                 divider(), text(kTime, 24, "g100"), text(caption, 12, "g72"),
                 text("{{clock.date}} {{clock.weekday}}", 10, "g48")});
}

// The clockwork ornaments: a caption, the time, a divider and the date with a detail.
Node clockwork_face(const char* caption, const char* detail) {
  return column(6, "center",
                {text(caption, 10, "g48"), text(kTime, 24, "g100"), divider(),
                 text(std::string("{{clock.date}} {{clock.weekday}} · ") + detail, 12, "g72")});
}

// The kinetic ornaments: a header row in place of the title, and a tempo in the date line.
Node kinetic_face(const char* badge, const char* name, const char* tempo) {
  return clock_face(row(6, "center", {text(badge, 10, "g48"), spacer(1), text(name, 10, "g72")}),
                    text(std::string(tempo) + " · {{clock.date}} {{clock.weekday}}", 10, "g48"));
}

std::vector<Definition> definitions() {
  const std::vector<std::pair<const char*, const char*>> clock = {{"clock", "clock"}};
  const std::vector<std::pair<const char*, const char*>> weather = {{"weather", "weather"}};
  std::vector<Definition> s;
  s.push_back({"agent-limits", "AI 额度", "1.0.0", "Codex 与 Claude Code 的 5 小时 / 本周额度",
               {"agents", "builtin"}, 0.9, 0.3, {{"agents", "agents"}},
               column(8, nullptr, {agent_row("CODEX", "agents.codex"), agent_row("CLAUDE", "agents.claude")})});
  s.push_back({"weather", "曲线天气", "1.1.0",
               "当前气温、2D 气象图标、12 小时平滑温度曲线与 3 日预报（Open-Meteo）",
               {"weather", "curve", "builtin"}, 0.92, 0.34, weather,
               row(8, nullptr,
                   {column(4, nullptr,
                           {text(kTemp, 24, "g100"), text("{{weather.city}} {{weather.textZh}}", 12, "g72")}),
                    list("{{weather.daily}}", "{{item.d}} {{item.maxC | round}}/{{item.minC | round}}", 1)})});
  s.push_back({"weather-voxel", "3D 体素天气", "1.0.0",
               "独立 Sprite-Stacking 3D 体素气象雕塑，支持头部视差旋转与雨雪雷暴粒子",
               {"weather", "3d", "sprite-stack", "builtin"}, 0.56, 0.5, weather,
               column(6, "center",
                      {text(kTemp, 24, "g100"), divider(), text(kCityDot, 12, "g72"),
                       text("3D VOXEL WEATHER", 10, "g48")})});
  s.push_back({"weather-window", "模拟天气窗", "1.0.0",
               "独立空间建筑模拟窗（十字格窗 / 拱形天窗 / 落地宽窗），呈现纯 2D 窗外天象与雨雪光影",
               {"weather", "window", "builtin"}, 0.86, 0.48, weather,
               column(6, nullptr, {text(kTemp, 24, "g100"), divider(), text(kCityDot, 12, "g72")})});
  s.push_back({"weather-capsule", "极简天气胶囊", "1.0.0",
               "独立极简圆角胶囊条，以 2D 像素气象图标、核心气温与风速高低温呈现实时天气",
               {"weather", "capsule", "minimal", "builtin"}, 0.76, 0.22, weather,
               row(8, "center", {text(kTemp, 24, "g100"), text(kCityDot, 12, "g72", 1)})});
  s.push_back({"stocks", "行情", "1.0.0", "自选行情（腾讯财经，延迟约 15 分钟，仅供参考）",
               {"stocks", "builtin"}, 0.9, 0.4, {{"stocks", "stocks"}},
               list("{{stocks.quotes}}", "{{item.name}} {{item.price | fixed:2}} {{item.changePct | fixed:2}}%")});
  s.push_back({"pomodoro", "番茄钟", "1.0.0", "专注/休息计时番茄钟，支持实时进度点阵与轮次追踪",
               {"pomodoro", "focus", "builtin"}, 0.72, 0.3, {{"pomodoro", "pomodoro"}},
               column(6, nullptr,
                      {row(8, "center",
                           {text("{{pomodoro.phaseLabel}}", 12, "g72"), text("{{pomodoro.label}}", 12, "g48", 1),
                            text("#{{pomodoro.cycleIndex}}/{{pomodoro.cyclesBeforeLong}}", 10, "g48")}),
                       text("{{pomodoro.displayTime}}", 24, "g100"), bar("{{pomodoro.progress}}", 20)})});
  s.push_back({"countdown", "倒计时", "1.0.0", "目标日期倒数与快速计时器，支持多事件切换",
               {"countdown", "timer", "builtin"}, 0.8, 0.3, {{"countdown", "countdown"}},
               column(6, nullptr,
                      {text("{{countdown.activeTitle}}", 12, "g72"), text("{{countdown.activeDisplay}}", 24, "g100"),
                       list("{{countdown.items}}", "{{item.title}} · {{item.display}}")})});
  s.push_back({"retro-clock", "复古机械时钟", "1.0.0", "镂空机械齿轮表盘与复古翻页双显台钟，支持扫秒/跳秒切换",
               {"clock", "retro", "builtin"}, 0.8, 0.36, {{"clock", "clock"}, {"retro_clock", "retro_clock"}},
               column(6, "center",
                      {text(kTime, 24, "g100"), divider(),
                       text("{{clock.date}} {{clock.weekday}} · {{retro_clock.style | upper}}", 12, "g72")})});
  s.push_back({"news-ticker", "新闻热搜", "1.0.0", "轮播跑马灯热点资讯（AIHOT / Hacker News / V2EX / 自定义 RSS）",
               {"news", "hot", "builtin"}, 0.96, 0.28, {{"news", "news"}},
               column(4, nullptr,
                      {text("{{news.items.0.source}} · {{news.items.0.title | truncate:28}}", 12, "g100"),
                       list("{{news.items}}", "[{{item.source}}] {{item.title | truncate:24}}")})});
  s.push_back({"world-time", "世界时间", "1.0.0", "多城市实时世界时钟，支持城市卡阵、昼夜晨昏线与极简横带",
               {"clock", "world", "builtin"}, 0.96, 0.34, {{"world_time", "world_time"}},
               row(10, "center",
                   {column(4, nullptr,
                           {text("{{world_time.cities.0.name}} {{world_time.cities.0.code}}", 12, "g72"),
                            text("{{world_time.cities.0.timeText}}", 24, "g100"),
                            text("{{world_time.cities.0.dateText}}", 10, "g48")}),
                    divider(),
                    list("{{world_time.cities}}",
                         "{{item.code}} {{item.name}} {{item.timeText}} ({{item.dateText}})", 1)})});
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
  s.push_back({"xmas-tree-anatomy", "精密机械圣诞树", "1.0.0",
               "四层精密车削金属圣诞树仪：蜗轮转盘、发光五角星顶饰与相位转速表",
               {"anatomy", "holiday", "clockwork", "builtin"}, 0.64, 0.58, clock,
               clockwork_face("ANATOMY · 精密机械圣诞树", "TIERS 4")});
  s.push_back({"anatomy-orrery", "精密浑天仪", "1.0.0", "桌面发条浑天仪：三层同轴齿轮组驱动水星、地月与土星光环谐波公转",
               {"anatomy", "orrery", "astronomy", "builtin"}, 0.64, 0.54, clock,
               clockwork_face("ANATOMY · 精密浑天仪", "GEAR 1:4.15")});
  s.push_back({"anatomy-metronome", "机械节拍摆仪", "1.0.0", "等轴测机械擒纵节拍摆仪，滑动配重实时调节摆频与节拍脉动",
               {"anatomy", "metronome", "kinetic", "builtin"}, 0.56, 0.56, clock,
               kinetic_face("AN·03", "机械节拍摆仪", "96 BPM · 625ms")});
  s.push_back({"anatomy-musicbox", "机械雪球八音盒", "1.0.0", "等轴测发条八音盒与齿轮联动微缩雪球转台，针筒拨齿同步律动",
               {"anatomy", "musicbox", "kinetic", "builtin"}, 0.62, 0.56, clock,
               kinetic_face("AN·04", "机械雪球八音盒", "108 BPM · BAR 1.1")});
  return s;
}

}  // namespace

const std::vector<BuiltinScreenPackage>& builtin_screen_packages() {
  static const std::vector<BuiltinScreenPackage> packages = [] {
    std::vector<BuiltinScreenPackage> out;
    for (const Definition& s : definitions()) out.push_back({s.id, package_text(s)});
    return out;
  }();
  return packages;
}

Result<std::vector<ScreenPackage>> parse_builtin_screen_packages(
    std::span<const BuiltinScreenPackage> builtins) {
  std::vector<ScreenPackage> out;
  out.reserve(builtins.size());
  for (const auto& b : builtins) {
    PackageResult r = parse_screen_package(b.text);
    if (!r.ok()) return Error(concat("内置屏幕包 ", b.id, " 无效：", r.joined_errors("；")));
    out.push_back(std::move(*r.package));
  }
  return out;
}

}  // namespace kv::custom
