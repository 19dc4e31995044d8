// The field-of-view layout and the placed screens: the rules as tables, then the
// endpoints and the "layout.update" operation on the real server.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "custom/area.hpp"
#include "custom/builtins.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "layout/layout.hpp"
#include "layout/screens.hpp"
#include "server/app_state.hpp"
#include "server/broadcast.hpp"
#include "server/source_data.hpp"
#include "support/messages.hpp"
#include "support/test_server.hpp"

namespace {

using kvtest::drain_snapshots;
using kv::LayoutConfig;
using kv::Screen;
using kv::ScreenKind;
using kv::ScreenWidget;
using kv::layout::format_degrees;
using kv::layout::LayoutPatch;
using kv::layout::validate_layout;
using kv::layout::validate_screens;

// NaN makes each ordered comparison false, so a range rule written as "below min or above max"
// would let it pass. The cases using it demand a refusal, which needs a rule that asks whether the
// value is inside the range. Infinity covers the plain too-large side.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// These texts are compared whole, so a change of wording, spacing or degree sign in the validator
// must be repeated here. Several are reused by the server tests, which expect the same sentence in
// the HTTP answer as from the direct call.
const char* kYawMsg = "水平视野上限需在 20° ~ 170° 之间";
const char* kPitchMsg = "俯仰视野上限需在 8° ~ 60° 之间";
const char* kGainMsg = "头动增益需在 1.0 ~ 2.0 之间";
const char* kSnapMsg = "吸附步长只能是 2°、4° 或 8°";
const char* kHalfYawMsg = "正中净空水平半角需在 0° ~ 170° 之间";
const char* kZoneMsg = "正中净空俯仰范围无效";

// ---- validate_layout ------------------------------------------------------------------------

struct LayoutCase {
  const char* name;
  // A plain function pointer is enough because the lambdas capture nothing; the constants they use
  // live at namespace scope. Each edit starts from fresh defaults, so a case changes just the
  // fields it names and the rest stay valid.
  void (*edit)(LayoutConfig&);
  const char* message;  // nullptr: passes
};

// Walks each rule on its bounds and just beyond them: yaw 20 and 170 pass, 19.99 and 170.01 do
// not. Bounds are therefore inclusive. Snap is a set rather than a range, which is why 3 and 6 are
// refused although they lie between allowed steps. The last rows break two rules at once and fix
// the order yaw, gain, snap, clear zone.
TEST(ValidateLayout, RulesInOrderWithBounds) {
  const LayoutCase cases[] = {
      {"defaults", [](LayoutConfig&) {}, nullptr},
      {"yaw 20", [](LayoutConfig& l) { l.fovYawMaxDeg = 20; }, nullptr},
      {"yaw 170", [](LayoutConfig& l) { l.fovYawMaxDeg = 170; }, nullptr},
      {"yaw 19.99", [](LayoutConfig& l) { l.fovYawMaxDeg = 19.99; }, kYawMsg},
      {"yaw 170.01", [](LayoutConfig& l) { l.fovYawMaxDeg = 170.01; }, kYawMsg},
      {"yaw NaN", [](LayoutConfig& l) { l.fovYawMaxDeg = kNaN; }, kYawMsg},
      {"pitch 8", [](LayoutConfig& l) { l.fovPitchMaxDeg = 8; }, nullptr},
      {"pitch 60", [](LayoutConfig& l) { l.fovPitchMaxDeg = 60; }, nullptr},
      {"pitch 7.9", [](LayoutConfig& l) { l.fovPitchMaxDeg = 7.9; }, kPitchMsg},
      {"pitch inf", [](LayoutConfig& l) { l.fovPitchMaxDeg = kInf; }, kPitchMsg},
      {"gain 1.0", [](LayoutConfig& l) { l.headGain = 1.0; }, nullptr},
      {"gain 2.0", [](LayoutConfig& l) { l.headGain = 2.0; }, nullptr},
      {"gain 0.99", [](LayoutConfig& l) { l.headGain = 0.99; }, kGainMsg},
      {"gain 2.01", [](LayoutConfig& l) { l.headGain = 2.01; }, kGainMsg},
      {"snap 2", [](LayoutConfig& l) { l.snapDeg = 2; }, nullptr},
      {"snap 8", [](LayoutConfig& l) { l.snapDeg = 8; }, nullptr},
      {"snap 0", [](LayoutConfig& l) { l.snapDeg = 0; }, kSnapMsg},
      {"snap 1", [](LayoutConfig& l) { l.snapDeg = 1; }, kSnapMsg},
      {"snap 3", [](LayoutConfig& l) { l.snapDeg = 3; }, kSnapMsg},
      {"snap 6", [](LayoutConfig& l) { l.snapDeg = 6; }, kSnapMsg},
      {"snap 16", [](LayoutConfig& l) { l.snapDeg = 16; }, kSnapMsg},
      {"half yaw 0", [](LayoutConfig& l) { l.centerClearHalfYawDeg = 0; }, nullptr},
      {"half yaw 170", [](LayoutConfig& l) { l.centerClearHalfYawDeg = 170; }, nullptr},
      {"half yaw -0.1", [](LayoutConfig& l) { l.centerClearHalfYawDeg = -0.1; }, kHalfYawMsg},
      {"half yaw 200", [](LayoutConfig& l) { l.centerClearHalfYawDeg = 200; }, kHalfYawMsg},
      {"zone -60..60", [](LayoutConfig& l) { l.centerClearPitchMinDeg = -60; l.centerClearPitchMaxDeg = 60; }, nullptr},
      {"zone min = max", [](LayoutConfig& l) { l.centerClearPitchMinDeg = 5; l.centerClearPitchMaxDeg = 5; }, nullptr},
      {"zone min > max", [](LayoutConfig& l) { l.centerClearPitchMinDeg = 5; l.centerClearPitchMaxDeg = 4; }, kZoneMsg},
      {"zone max 61", [](LayoutConfig& l) { l.centerClearPitchMaxDeg = 61; }, kZoneMsg},
      {"zone min -61", [](LayoutConfig& l) { l.centerClearPitchMinDeg = -61; }, kZoneMsg},
      {"zone min NaN", [](LayoutConfig& l) { l.centerClearPitchMinDeg = kNaN; }, kZoneMsg},
      {"dwell not checked", [](LayoutConfig& l) { l.dwellMs = std::numeric_limits<uint64_t>::max(); }, nullptr},
      // Only the first failing rule is reported; gain and snap come before the clear zone.
      {"yaw and gain", [](LayoutConfig& l) { l.fovYawMaxDeg = 10; l.headGain = 5; }, kYawMsg},
      {"gain and half yaw", [](LayoutConfig& l) { l.headGain = 5; l.centerClearHalfYawDeg = 200; }, kGainMsg},
      {"snap and zone", [](LayoutConfig& l) { l.snapDeg = 3; l.centerClearPitchMaxDeg = 99; }, kSnapMsg},
  };
  for (const auto& c : cases) {
    // Built anew in each round so that an edit from one row can't leak into the next.
    LayoutConfig l = kv::default_layout_config();
    c.edit(l);
    auto got = validate_layout(l);
    if (c.message == nullptr) {
      // The name identifies the row, since a failure inside the loop would otherwise point at the
      // same source line for all of them. The unexpected message is printed as well.
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got.value_or("");
    } else {
      // The fallback text differs from all the real messages, so a layout that wrongly passes
      // shows up as "<passes>" instead of reading an empty optional.
      EXPECT_EQ(got.value_or("<passes>"), c.message) << c.name;
    }
  }
}

// ---- LayoutPatch --------------------------------------------------------------------------

std::variant<LayoutPatch, kv::json::TextReadError> read_patch(std::string_view text) {
  // Yields either the patch or a read error. Callers check which alternative is held before
  // std::get, which throws on the wrong one.
  return kv::json::read_text<LayoutPatch>(text, kv::json::Mode::Request);
}

// A patch field has to tell "not sent" from "sent", so null and a missing key both end as an empty
// optional, and an unknown key is ignored. Values that do not fit the field's type refuse the
// whole text instead of being clamped or rounded.
TEST(LayoutPatch, ReadsNullAsAbsentAndRefusesBadValues) {
  // 18446744073709551615 is the largest uint64_t. It must arrive exactly; a detour through double
  // would round it up to 2^64, which no longer fits.
  auto p = read_patch(R"({"snapDeg":8,"headGain":null,"unknown":1,"recenterMode":"full","dwellMs":18446744073709551615})");
  ASSERT_TRUE(std::holds_alternative<LayoutPatch>(p));
  const auto& patch = std::get<LayoutPatch>(p);
  // Comparing the optional with a value also checks presence, since an empty optional equals no
  // value.
  EXPECT_EQ(patch.snapDeg, uint8_t{8});
  EXPECT_FALSE(patch.headGain.has_value());
  EXPECT_EQ(patch.recenterMode, kv::RecenterMode::Full);
  EXPECT_EQ(patch.dwellMs, std::numeric_limits<uint64_t>::max());

  // One bad value per text: 256 is one above the uint8_t range, 4.5 is no integer, -1 is below an
  // unsigned field, a repeated key is ambiguous even when both values are legal, enum names are
  // case-sensitive, and neither a quoted number nor 1 for a bool is converted.
  for (const char* bad : {R"({"snapDeg":256})", R"({"snapDeg":4.5})", R"({"dwellMs":-1})",
                          R"({"snapDeg":4,"snapDeg":8})", R"({"recenterMode":"Gravity"})", R"({"headGain":"1"})",
                          R"({"dwellEnabled":1})"}) {
    auto r = read_patch(bad);
    ASSERT_TRUE(std::holds_alternative<kv::json::TextReadError>(r)) << bad;
    // The texts are well-formed JSON, so the error must not be flagged as a syntax error; what
    // fails is the fit to the target type.
    EXPECT_FALSE(std::get<kv::json::TextReadError>(r).syntax) << bad;
  }
}

// A merge starts from the current layout, not from the defaults. Yaw 90 differs from the default
// 60, so a merge that rebuilt from defaults would lose it and fail the comparison.
TEST(LayoutPatch, ReplacesOnlyPresentFieldsExactly) {
  LayoutConfig current = kv::default_layout_config();
  current.fovYawMaxDeg = 90;
  current.dwellEnabled = true;
  LayoutPatch patch;
  patch.snapDeg = 8;
  // Many digits on purpose: the merge must copy the double unchanged, with no rounding to the one
  // digit used in messages.
  patch.headGain = 1.23456789;
  LayoutConfig merged = kv::layout::merge_layout_patch(current, patch);
  LayoutConfig expected = current;
  expected.snapDeg = 8;
  expected.headGain = 1.23456789;
  EXPECT_EQ(merged, expected);
  // With no field present the merge is the identity.
  EXPECT_EQ(kv::layout::merge_layout_patch(current, LayoutPatch{}), current);
}

// ---- format_degrees -------------------------------------------------------------------------

TEST(FormatDegrees, OneDigitTrailingZeroDropped) {
  // Rounding works on the stored binary value. 0.25 is an exact tie and goes to the even digit,
  // giving 0.2; 0.35 is stored slightly below 0.35 and gives 0.3. 59.96 rounds to 60.0 and then
  // loses its ".0", so the zero is dropped after rounding, not before.
  const std::pair<double, const char*> cases[] = {
      {60, "60"},     {-10, "-10"},    {12.5, "12.5"}, {61.566, "61.6"}, {38.43, "38.4"},
      {0, "0"},       {0.25, "0.2"},   {0.35, "0.3"},  {59.96, "60"},    {-0.5, "-0.5"},
      {170, "170"},   {11.66, "11.7"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(format_degrees(v), want) << v;
}

// ---- validate_screens --------------------------------------------------------------------

// A 0.6 m x 0.4 m screen at 2 m, well outside the default clear zone.
Screen make_screen(std::string id, ScreenKind kind = ScreenKind::Todo, double yaw = -40, double pitch = 0) {
  // The half width is atan(0.3 / 2), about 8.5°, so at yaw -40 the screen spans -48.5° to -31.5°:
  // inside the default ±60° view and left of the ±20° clear zone. A case that changes one field
  // therefore fails for that field and not for its position.
  Screen s;
  s.id = std::move(id);
  s.kind = kind;
  s.yawDeg = yaw;
  s.pitchDeg = pitch;
  s.distanceM = 2.0;
  s.widthM = 0.6;
  s.heightM = 0.4;
  // The fields that depend on the kind are filled so that the screen is valid as it stands: page 0
  // exists whenever there is a page, an empty note counts as text, and "pkg" is the package the
  // table test lists as installed. Cases for a missing field reset these again.
  if (kind == ScreenKind::Deck) s.deckPageIndex = 0;
  if (kind == ScreenKind::Note) s.noteText = "";
  if (kind == ScreenKind::Custom) s.customId = "pkg";
  if (kind == ScreenKind::Status) s.widgets = kv::all_screen_widgets();
  return s;
}

// The screen of the fit examples: 0.88 m x 0.63 m at 2.15 m (half extents ~11.57° x ~8.34°).
Screen big_screen(double yaw, double pitch) {
  // Starts from the small screen and replaces its size and distance. Half extents are atan(0.44 /
  // 2.15) and atan(0.315 / 2.15); the numbers in the expected fit messages are the screen's centre
  // plus and minus these.
  Screen s = make_screen("s1", ScreenKind::Todo, yaw, pitch);
  s.distanceM = 2.15;
  s.widthM = 0.88;
  s.heightM = 0.63;
  return s;
}

// Repeats a whole UTF-8 string, not a byte. With a three-byte Chinese character, 24 repeats are 72
// bytes, so the title and note cases prove that limits count characters rather than bytes.
std::string repeat(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

struct ScreenCase {
  const char* name;
  std::vector<Screen> screens;
  const char* message;  // nullptr: passes
  // Number of Deck pages handed to the validator. With 2, the valid indexes are 0 and 1; rows that
  // leave it out get this value.
  size_t pages = 2;
  // Optional change to the default layout, for rows where the field of view or the clear zone
  // matters. Null leaves the defaults.
  void (*edit_layout)(LayoutConfig&) = nullptr;
};

template <class T, class F>
T with(T s, F f) {
  f(s);
  return s;
}

// Each row breaks one rule, or two where the order is the point. The list length is checked before
// any screen, then screens are taken one after the other: a bad height in the second is reported
// before a bad id in the third. Within a screen its ranges come before the duplicate check, so a
// repeated id with distance 5 reports the distance.
TEST(ValidateScreens, RulesAndMessages) {
  const std::set<std::string> installed{"pkg"};
  std::vector<Screen> many;
  // The ids differ but the place is the same, so the row with 24 screens also shows that screens
  // may cover each other.
  for (int i = 0; i < 25; ++i) many.push_back(make_screen("s" + std::to_string(i)));
  std::vector<Screen> max24(many.begin(), many.begin() + 24);

  // Some passing rows change a second field to keep clear of the fit rules. At 0.8 m a width of
  // 0.6 m would have a half angle of about 20.6° and reach past both -60° and -20°, hence width
  // 0.2. At 2 m a width of 2.0 m would span about ±26.6° and leave the view, hence 4 m. For the
  // zone, pitch 20 puts the lower edge at 11.7°, under the zone's top of 12°, while pitch 21 puts
  // it at 12.7° and passes.
  const ScreenCase cases[] = {
      {"empty list", {}, nullptr},
      {"24 screens", max24, nullptr},
      {"25 screens, before any screen is looked at", with(many, [](auto& v) { v[0].id = "BAD"; }), "最多只能配置 24 块屏幕"},
      {"32-char id", {make_screen(std::string(30, 'a') + "-9")}, nullptr},
      {"empty id", {make_screen("")}, "屏幕 ID「」无效：只能使用 1~32 位小写字母、数字或 -"},
      {"33-char id", {make_screen(std::string(33, 'a'))},
       "屏幕 ID「aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa」无效：只能使用 1~32 位小写字母、数字或 -"},
      {"capital", {make_screen("Main")}, "屏幕 ID「Main」无效：只能使用 1~32 位小写字母、数字或 -"},
      {"underscore", {make_screen("a_b")}, "屏幕 ID「a_b」无效：只能使用 1~32 位小写字母、数字或 -"},
      {"space", {make_screen("a b")}, "屏幕 ID「a b」无效：只能使用 1~32 位小写字母、数字或 -"},
      {"title 24 chinese", {with(make_screen("t"), [](Screen& s) { s.title = repeat("屏", 24); })}, nullptr},
      {"title empty", {with(make_screen("t"), [](Screen& s) { s.title = ""; })}, nullptr},
      {"title 25 chinese", {with(make_screen("t"), [](Screen& s) { s.title = repeat("屏", 25); })},
       "屏幕「t」的标题不能超过 24 个字符"},
      {"yaw 170.1", {make_screen("y", ScreenKind::Todo, 170.1)}, "屏幕「y」的水平角需在 -170° ~ 170° 之间"},
      {"yaw NaN", {make_screen("y", ScreenKind::Todo, kNaN)}, "屏幕「y」的水平角需在 -170° ~ 170° 之间"},
      {"pitch -60.5", {make_screen("p", ScreenKind::Todo, -40, -60.5)}, "屏幕「p」的俯仰角需在 -60° ~ 60° 之间"},
      {"distance 0.79", {with(make_screen("d"), [](Screen& s) { s.distanceM = 0.79; })},
       "屏幕「d」的距离需在 0.8 ~ 4.0 米之间"},
      {"distance 0.8", {with(make_screen("d"), [](Screen& s) { s.distanceM = 0.8; s.widthM = 0.2; })}, nullptr},
      {"distance 4.0", {with(make_screen("d"), [](Screen& s) { s.distanceM = 4.0; })}, nullptr},
      {"width 0.2", {with(make_screen("w"), [](Screen& s) { s.widthM = 0.2; })}, nullptr},
      {"width 2.0 at 4 m", {with(make_screen("w"), [](Screen& s) { s.widthM = 2.0; s.distanceM = 4.0; })}, nullptr},
      {"width 2.01", {with(make_screen("w"), [](Screen& s) { s.widthM = 2.01; })}, "屏幕「w」的宽度需在 0.2 ~ 2.0 米之间"},
      {"height 0.1", {with(make_screen("h"), [](Screen& s) { s.heightM = 0.1; })}, nullptr},
      {"height 1.5", {with(make_screen("h"), [](Screen& s) { s.heightM = 1.5; s.distanceM = 4.0; })}, nullptr},
      {"height 0.09", {with(make_screen("h"), [](Screen& s) { s.heightM = 0.09; })}, "屏幕「h」的高度需在 0.1 ~ 1.5 米之间"},
      {"deck page 2 of 3", {with(make_screen("k", ScreenKind::Deck), [](Screen& s) { s.deckPageIndex = 2; })}, nullptr, 3},
      {"deck page 3 of 3", {with(make_screen("k", ScreenKind::Deck), [](Screen& s) { s.deckPageIndex = 3; })},
       "Deck 屏「k」需绑定有效的 Deck 页（0 ~ 2）", 3},
      {"deck without page", {with(make_screen("k", ScreenKind::Deck), [](Screen& s) { s.deckPageIndex.reset(); })},
       "Deck 屏「k」需绑定有效的 Deck 页（0 ~ 1）"},
      {"deck with no pages", {make_screen("k", ScreenKind::Deck)}, "Deck 屏「k」需绑定有效的 Deck 页（0 ~ 0）", 0},
      {"note with page index: rule 8 first",
       {with(make_screen("n", ScreenKind::Note), [](Screen& s) { s.deckPageIndex = 0; s.noteText.reset(); })},
       "屏幕「n」不是 Deck 屏，deckPageIndex 必须为 null"},
      {"note without text", {with(make_screen("n", ScreenKind::Note), [](Screen& s) { s.noteText.reset(); })},
       "便签屏「n」需填写 noteText"},
      {"note 400 chars", {with(make_screen("n", ScreenKind::Note), [](Screen& s) { s.noteText = repeat("字", 400); })},
       nullptr},
      {"note 401 chars", {with(make_screen("n", ScreenKind::Note), [](Screen& s) { s.noteText = repeat("字", 401); })},
       "便签屏「n」的文字不能超过 400 个字符"},
      {"todo with empty note", {with(make_screen("x"), [](Screen& s) { s.noteText = ""; })},
       "屏幕「x」不是便签屏，noteText 必须为 null"},
      {"custom installed", {make_screen("c", ScreenKind::Custom)}, nullptr},
      {"custom without id", {with(make_screen("c", ScreenKind::Custom), [](Screen& s) { s.customId.reset(); })},
       "自定义屏「c」需填写 customId"},
      {"custom not installed", {with(make_screen("c", ScreenKind::Custom), [](Screen& s) { s.customId = "ghost"; })},
       "自定义屏「c」引用的屏幕包「ghost」未安装"},
      {"codex with custom id", {with(make_screen("x", ScreenKind::Codex), [](Screen& s) { s.customId = "pkg"; })},
       "屏幕「x」不是自定义屏，customId 必须为 null"},
      {"status empty widgets", {with(make_screen("st", ScreenKind::Status), [](Screen& s) { s.widgets.emplace(); })},
       nullptr},
      {"status without widgets", {with(make_screen("st", ScreenKind::Status), [](Screen& s) { s.widgets.reset(); })},
       "状态屏「st」需填写 widgets"},
      {"status repeated widget",
       {with(make_screen("st", ScreenKind::Status),
             [](Screen& s) { s.widgets = std::vector{ScreenWidget::Cpu, ScreenWidget::Net, ScreenWidget::Cpu}; })},
       "状态屏「st」的显示项不能重复"},
      {"todo with widgets", {with(make_screen("x"), [](Screen& s) { s.widgets.emplace(); })},
       "屏幕「x」不是状态屏，widgets 必须为 null"},
      {"horizontal fit", {big_screen(50, 0)}, "屏幕「s1」水平范围 [38.4, 61.6] 超出视野上限 ±60°"},
      {"horizontal fit on the edge", {big_screen(48.43, 0)}, nullptr},
      {"horizontal fit, left side", {big_screen(-50, 0)}, "屏幕「s1」水平范围 [-61.6, -38.4] 超出视野上限 ±60°"},
      {"vertical fit", {big_screen(40, 25)}, "屏幕「s1」俯仰范围 [16.7, 33.3] 超出视野上限 ±30°"},
      {"vertical fit, narrower pitch", {big_screen(40, 10)}, "屏幕「s1」俯仰范围 [1.7, 18.3] 超出视野上限 ±12.5°", 2,
       [](LayoutConfig& l) { l.fovPitchMaxDeg = 12.5; }},
      {"clear zone", {big_screen(0, 20)}, "屏幕「s1」不能遮挡正前方净空区（水平 ±20°、俯仰 -10° ~ 12°）"},
      {"above the zone", {big_screen(0, 21)}, nullptr},
      {"beside the zone", {big_screen(32, 0)}, nullptr},
      {"zone of zero width", {big_screen(0, 0)}, nullptr, 2, [](LayoutConfig& l) { l.centerClearHalfYawDeg = 0; }},
      {"zone of zero height", {big_screen(0, 0)}, nullptr, 2,
       [](LayoutConfig& l) { l.centerClearPitchMinDeg = 3; l.centerClearPitchMaxDeg = 3; }},
      {"blank switch changes nothing", {big_screen(0, 0)}, "屏幕「s1」不能遮挡正前方净空区（水平 ±20°、俯仰 -10° ~ 12°）", 2,
       [](LayoutConfig& l) { l.centerClearBlank = true; }},
      {"fractional zone in message", {big_screen(0, 0)}, "屏幕「s1」不能遮挡正前方净空区（水平 ±12.5°、俯仰 -10.2° ~ 5°）", 2,
       [](LayoutConfig& l) { l.centerClearHalfYawDeg = 12.5; l.centerClearPitchMinDeg = -10.25; l.centerClearPitchMaxDeg = 5; }},
      {"duplicate id", {make_screen("a"), make_screen("b"), make_screen("a")}, "屏幕 ID「a」重复"},
      {"duplicate id with a bad distance",
       {make_screen("a"), with(make_screen("a"), [](Screen& s) { s.distanceM = 5; })},
       "屏幕「a」的距离需在 0.8 ~ 4.0 米之间"},
      {"first failing screen wins",
       {make_screen("ok"), with(make_screen("b1"), [](Screen& s) { s.heightM = 9; }), make_screen("B2")},
       "屏幕「b1」的高度需在 0.1 ~ 1.5 米之间"},
  };
  for (const auto& c : cases) {
    // A fresh default layout per row; the edit is applied to this copy alone.
    LayoutConfig layout = kv::default_layout_config();
    if (c.edit_layout) c.edit_layout(layout);
    // The page count and the installed package ids are passed in, so the rules for Deck and custom
    // screens can be tested without a server.
    auto got = validate_screens(c.screens, layout, c.pages, installed);
    if (c.message == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("<passes>"), c.message) << c.name;
    }
  }
}

TEST(ValidateScreens, NoInstalledPackagesFailsEveryCustomScreen) {
  // The screen is valid apart from the package lookup, so with an empty set the missing package is
  // what gets reported.
  EXPECT_EQ(validate_screens({make_screen("c", ScreenKind::Custom)}, kv::default_layout_config(), 2, {}).value_or(""),
            "自定义屏「c」引用的屏幕包「pkg」未安装");
}

// ---- end to end ----------------------------------------------------------------------------------

using nlohmann::json;

// Uses the program's own writer, so comparing it with a response body checks key order and number
// format too, not just the values.
std::string default_layout_json() { return kv::json::to_json(kv::default_layout_config()); }

// A todo screen far to the left and a deck screen on the right, both clear of the zone.
const char* kTwoScreens = R"([
  {"id":"left","kind":"todo","yawDeg":-40,"pitchDeg":0,"distanceM":2,"widthM":0.6,"heightM":0.4},
  {"id":"right","slot":"top_right","kind":"deck","yawDeg":40,"pitchDeg":0,"distanceM":2,"widthM":0.6,"heightM":0.4,"deckPageIndex":1}
])";

class LayoutServer : public ::testing::Test {
 protected:
  // googletest creates a new fixture object for each test, so each one gets its own server and
  // starts from the two screens stored below.
  kvtest::TestServer server;
  void SetUp() override {
    // Runs before a test subscribes, so the change made here is not counted among the snapshots
    // the tests expect. A failed ASSERT here keeps the test body from running on a server without
    // its screens.
    auto r = server.send_json("PUT", "/api/screens", kTwoScreens);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Returns a copy. A value taken before a request stays unchanged and can be compared with the
  // state afterwards.
  kv::PersistentState stored() const { return server.state()->persisted(); }
};

// PUT replaces the whole layout: a key that is not sent goes back to its default instead of
// keeping the stored value. The answer, the state in memory, a later GET and the file on disk must
// all agree.
TEST_F(LayoutServer, PutEmptyBodyResetsToDefaultsAndPublishes) {
  ASSERT_EQ(server.send_json("PUT", "/api/layout", R"({"fovYawMaxDeg":90,"snapDeg":2,"dwellEnabled":true})").status, 200);
  // Subscribed after the first PUT, so the count of one below belongs to the reset.
  auto rx = server.state()->broadcast->subscribe();
  auto r = server.send_json("PUT", "/api/layout", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(r.body, default_layout_json());
  EXPECT_EQ(stored().layout, kv::default_layout_config());
  EXPECT_EQ(server.get("/api/layout").body, default_layout_json());
  EXPECT_EQ(drain_snapshots(*rx), 1u);
  // On disk too.
  auto file = json::parse(kvtest::read_text(server.data_dir() / "state.json"));
  EXPECT_EQ(file["layout"], json::parse(default_layout_json()));
}

// Contrast with the patch operation, which keeps absent fields: here yaw 90 and gain 1.5 are gone
// once a body without them is stored.
TEST_F(LayoutServer, PutWithOneKeyResetsTheOthers) {
  ASSERT_EQ(server.send_json("PUT", "/api/layout", R"({"fovYawMaxDeg":90,"headGain":1.5})").status, 200);
  auto r = server.send_json("PUT", "/api/layout", R"({"snapDeg":8,"dwellMs":18446744073709551615})");
  ASSERT_EQ(r.status, 200) << r.body;
  kv::LayoutConfig want = kv::default_layout_config();
  want.snapDeg = 8;
  want.dwellMs = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(stored().layout, want);
  // Read back as an integer, since a double could not tell this number from 2^64.
  EXPECT_EQ(json::parse(r.body)["dwellMs"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
}

// Two stages refuse a body. One that does not fit the types gets 422 with a plain-text prefix; one
// that reads well but breaks a rule gets 400 with a JSON message. In either case the stored layout
// stays and no snapshot goes out.
TEST_F(LayoutServer, PutRefusalsChangeNothing) {
  const kv::LayoutConfig before = stored().layout;
  auto rx = server.state()->broadcast->subscribe();
  for (const char* body : {R"({"snapDeg":256})", R"({"snapDeg":4.5})", R"({"snapDeg":4,"snapDeg":8})",
                           R"({"recenterMode":"Gravity"})", R"({"dwellMs":-1})"}) {
    auto r = server.send_json("PUT", "/api/layout", body);
    EXPECT_EQ(r.status, 422) << body;
    // rfind with position 0 can match only at the start, so this is a prefix test; the detail
    // after the prefix is left open.
    EXPECT_EQ(r.body.rfind("Failed to deserialize the JSON body into the target type: ", 0), 0u) << r.body;
  }
  auto r = server.send_json("PUT", "/api/layout", R"({"fovYawMaxDeg":10,"headGain":5})");
  EXPECT_EQ(r.status, 400);
  // Yaw and gain are both out of range, and the answer names yaw, the earlier rule. Comparing the
  // whole object also rules out additional keys.
  EXPECT_EQ(json::parse(r.body), json({{"ok", false}, {"message", kYawMsg}}));
  r = server.send_json("PUT", "/api/layout", R"({"centerClearPitchMinDeg":5,"centerClearPitchMaxDeg":4})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["message"], kZoneMsg);
  EXPECT_EQ(stored().layout, before);
  EXPECT_EQ(drain_snapshots(*rx), 0u);
}

// A layout that is valid on its own is still checked against the stored screens. Both changes
// would hit "right" as well, but "left" comes first in the list and is the one reported.
TEST_F(LayoutServer, LayoutThatStrandsAScreenIsRefused) {
  auto rx = server.state()->broadcast->subscribe();
  // Narrowing the field of view leaves "left" (yaw -40, half width ~8.5°) outside.
  auto r = server.send_json("PUT", "/api/layout", R"({"fovYawMaxDeg":30})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["message"], "屏幕「left」水平范围 [-48.5, -31.5] 超出视野上限 ±30°");
  // Widening the clear zone over both screens.
  r = server.send_json("PUT", "/api/layout", R"({"centerClearHalfYawDeg":45})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["message"], "屏幕「left」不能遮挡正前方净空区（水平 ±45°、俯仰 -10° ~ 12°）");
  EXPECT_EQ(stored().layout, kv::default_layout_config());
  EXPECT_EQ(drain_snapshots(*rx), 0u);
}

// Calls the operation directly, without HTTP. An empty optional means success; otherwise the error
// carries the status and the message.
TEST_F(LayoutServer, LayoutUpdatePatchPublishesOneSnapshot) {
  auto& state = *server.state();
  auto rx = state.broadcast->subscribe();
  kv::layout::LayoutPatch patch;
  patch.snapDeg = 8;
  patch.recenterMode = kv::RecenterMode::Full;
  EXPECT_FALSE(kv::layout::apply_layout_patch(state, patch).has_value());
  kv::LayoutConfig want = kv::default_layout_config();
  want.snapDeg = 8;
  want.recenterMode = kv::RecenterMode::Full;
  EXPECT_EQ(stored().layout, want);
  // The one snapshot carries the new layout.
  auto item = rx->try_recv();
  ASSERT_TRUE(item.has_value());
  auto* msg = std::get_if<kv::server::MessagePtr>(&*item);
  // A fatal check, because the pointer is dereferenced next; the received item could hold another
  // alternative than a message.
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ((*msg)->type, "dock.snapshot");
  EXPECT_EQ(json::parse((*msg)->text)["payload"]["layout"], json::parse(kv::json::to_json(want)));
  EXPECT_EQ(drain_snapshots(*rx), 0u);

  // An empty patch still checks, saves and publishes.
  EXPECT_FALSE(kv::layout::apply_layout_patch(state, {}).has_value());
  EXPECT_EQ(stored().layout, want);
  EXPECT_EQ(drain_snapshots(*rx), 1u);

  // A refused patch: the rule's message (or the screen check's), nothing stored or published.
  patch = {};
  patch.headGain = 3;
  auto err = kv::layout::apply_layout_patch(state, patch);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->status, 400);
  EXPECT_EQ(err->message, kGainMsg);
  // The gain must be cleared first. Left at 3 it would fail its own rule before the screens are
  // looked at, and the message expected below would never appear.
  patch = {};
  patch.fovYawMaxDeg = 30;
  err = kv::layout::apply_layout_patch(state, patch);
  ASSERT_TRUE(err.has_value());
  // 30 is a legal yaw limit, so this message comes from the screen check that follows the layout
  // rules.
  EXPECT_EQ(err->message, "屏幕「left」水平范围 [-48.5, -31.5] 超出视野上限 ±30°");
  EXPECT_EQ(stored().layout, want);
  EXPECT_EQ(drain_snapshots(*rx), 0u);
}

// Saving has to succeed before the new state takes effect. If memory were changed first, the
// layout or the screen list would differ from the defaults and the two screens checked at the end.
TEST_F(LayoutServer, FailedSaveAnswers500AndKeepsTheState) {
  const auto state_file = server.data_dir() / "state.json";
  std::filesystem::remove(state_file);
  std::filesystem::create_directory(state_file);  // the atomic rename over it now fails
  // The fixture has already saved its screens, so the sabotage affects just the requests made from
  // here on.
  auto rx = server.state()->broadcast->subscribe();
  auto r = server.send_json("PUT", "/api/layout", R"({"snapDeg":8})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body), json({{"ok", false}, {"message", "无法保存或读取本地数据"}}));
  // The same failure through the direct call: status and message match those of the HTTP answer.
  kv::layout::LayoutPatch patch;
  patch.snapDeg = 2;
  auto err = kv::layout::apply_layout_patch(*server.state(), patch);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->status, 500);
  EXPECT_EQ(err->message, "无法保存或读取本地数据");
  // An empty list is valid input, so the 500 can come only from the save.
  EXPECT_EQ(server.send_json("PUT", "/api/screens", "[]").status, 500);
  EXPECT_EQ(stored().layout, kv::default_layout_config());
  EXPECT_EQ(stored().screens.size(), 2u);
  EXPECT_EQ(drain_snapshots(*rx), 0u);
}

TEST_F(LayoutServer, ScreensRoundTripWithDefaultsFilled) {
  // Taken from the built-in packages instead of being written out, so the test follows their ids.
  // at(0) throws if there are none.
  const std::string custom_id = kv::custom::builtin_screen_packages(kvtest::source_kinds()).at(0).id;
  const std::string body = R"([
    {"id":"st","slot":null,"kind":"status","yawDeg":-40,"pitchDeg":0,"distanceM":2,"widthM":0.6,"heightM":0.4,"extra":true},
    {"id":"st2","kind":"status","yawDeg":40,"pitchDeg":0,"distanceM":2,"widthM":0.6,"heightM":0.4,"widgets":[]},
    {"id":"c","kind":"custom","yawDeg":40,"pitchDeg":20,"distanceM":2,"widthM":0.6,"heightM":0.4,"customId":")" +
                           custom_id + R"("}
  ])";
  auto rx = server.state()->broadcast->subscribe();
  // The counter is compared with its value before the request, because the screens stored by the
  // fixture may already have moved it.
  const uint64_t signal_before = server.state()->sourceFeeds->screensChanged.version();
  auto r = server.send_json("PUT", "/api/screens", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  auto answer = json::parse(r.body);
  ASSERT_EQ(answer.size(), 3u);
  // Key order is checked on the raw text.
  EXPECT_EQ(r.body.substr(0, 200).find(R"({"id":"st","slot":"free","kind":"status","title":null,"yawDeg":-40.0,)"), 1u)
      << r.body;
  // Missing widgets and an empty list are different: "st" sends none and gets all four filled in,
  // while "st2" sends [] and keeps it.
  EXPECT_EQ(answer[0]["widgets"], json({"cpu", "mem", "battery", "net"}));
  EXPECT_FALSE(answer[0].contains("extra"));
  EXPECT_EQ(answer[1]["widgets"], json::array());
  EXPECT_EQ(answer[2]["customId"], custom_id);
  EXPECT_EQ(answer[0]["deckPageIndex"], nullptr);
  EXPECT_EQ(server.get("/api/screens").body, r.body);
  EXPECT_EQ(drain_snapshots(*rx), 1u);
  // One accepted list raises the signal by exactly one, however many screens it holds.
  EXPECT_EQ(server.state()->sourceFeeds->screensChanged.version(), signal_before + 1);

  // PUT replaces the list, so an empty array removes the three screens instead of leaving them in
  // place.
  ASSERT_EQ(server.send_json("PUT", "/api/screens", "[]").status, 200);
  EXPECT_EQ(server.get("/api/screens").body, "[]");
}

// Runs refused bodies one after another against the same server and checks at the end that none of
// them changed the screens, sent a snapshot or moved the change signal.
TEST_F(LayoutServer, ScreenRefusals) {
  const auto before = stored().screens;
  auto rx = server.state()->broadcast->subscribe();
  const uint64_t signal_before = server.state()->sourceFeeds->screensChanged.version();
  // A position and size that pass the rules, so a body built from it fails for the field it means
  // to test. The clear-zone and fit rows write their own geometry instead.
  const std::string geometry = R"("yawDeg":-40,"pitchDeg":0,"distanceM":2,"widthM":0.6,"heightM":0.4)";
  struct Case {
    std::string body;
    int status;
    std::string message;  // for 400
  };
  std::string too_many = "[";
  // 25 screens with distinct ids, one more than allowed, so the length is the sole fault. The
  // comma is skipped before the first element, where JSON allows none.
  for (int i = 0; i < 25; ++i)
    too_many += std::string(i ? "," : "") + R"({"id":"s)" + std::to_string(i) + R"(","kind":"todo",)" + geometry + "}";
  too_many += "]";
  // The 400 rows are readable bodies that break a screen rule, and their message is compared. The
  // 422 rows cannot be read at all: an unknown widget, a kind that is miscased, null, missing or
  // repeated, a page index that is negative or fractional, and an object where an array is
  // expected.
  const Case cases[] = {
      {too_many, 400, "最多只能配置 24 块屏幕"},
      {R"([{"id":"Bad_Id","kind":"todo",)" + geometry + "}]", 400,
       "屏幕 ID「Bad_Id」无效：只能使用 1~32 位小写字母、数字或 -"},
      {R"([{"id":"a","kind":"todo",)" + geometry + R"(},{"id":"a","kind":"codex",)" + geometry + "}]", 400,
       "屏幕 ID「a」重复"},
      {R"([{"id":"s","kind":"status","widgets":["cpu","cpu"],)" + geometry + "}]", 400, "状态屏「s」的显示项不能重复"},
      {R"([{"id":"n","kind":"todo","deckPageIndex":0,)" + geometry + "}]", 400,
       "屏幕「n」不是 Deck 屏，deckPageIndex 必须为 null"},
      {R"([{"id":"c","kind":"custom","customId":"not-installed",)" + geometry + "}]", 400,
       "自定义屏「c」引用的屏幕包「not-installed」未安装"},
      {R"([{"id":"k","kind":"deck","deckPageIndex":2,)" + geometry + "}]", 400,
       "Deck 屏「k」需绑定有效的 Deck 页（0 ~ 1）"},
      {R"([{"id":"z","kind":"todo","yawDeg":0,"pitchDeg":20,"distanceM":2.15,"widthM":0.88,"heightM":0.63}])", 400,
       "屏幕「z」不能遮挡正前方净空区（水平 ±20°、俯仰 -10° ~ 12°）"},
      {R"([{"id":"s1","kind":"todo","yawDeg":50,"pitchDeg":0,"distanceM":2.15,"widthM":0.88,"heightM":0.63}])", 400,
       "屏幕「s1」水平范围 [38.4, 61.6] 超出视野上限 ±60°"},
      // Refused by the reader.
      {R"([{"id":"s","kind":"status","widgets":["cpu","gpu"],)" + geometry + "}]", 422, ""},
      {R"([{"id":"s","kind":"Todo",)" + geometry + "}]", 422, ""},
      {R"([{"id":"s","kind":null,)" + geometry + "}]", 422, ""},
      {R"([{"id":"s",)" + geometry + "}]", 422, ""},
      {R"([{"id":"s","kind":"todo","kind":"todo",)" + geometry + "}]", 422, ""},
      {R"([{"id":"s","kind":"deck","deckPageIndex":-1,)" + geometry + "}]", 422, ""},
      {R"([{"id":"s","kind":"deck","deckPageIndex":0.5,)" + geometry + "}]", 422, ""},
      {R"({"id":"s"})", 422, ""},
  };
  for (const auto& c : cases) {
    auto r = server.send_json("PUT", "/api/screens", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    // A 422 answer is not the JSON object with "ok" and "message", so its body is not parsed here.
    if (c.status == 400) {
      EXPECT_EQ(json::parse(r.body), json({{"ok", false}, {"message", c.message}})) << c.body;
    }
  }
  // Several fields are missing from this screen; the reader's text must name the kind.
  auto r = server.send_json("PUT", "/api/screens", R"([{"id":"s","yawDeg":1}])");
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("missing field `kind`"), std::string::npos) << r.body;
  EXPECT_EQ(stored().screens, before);
  EXPECT_EQ(drain_snapshots(*rx), 0u);
  EXPECT_EQ(server.state()->sourceFeeds->screensChanged.version(), signal_before);
}

}  // namespace
