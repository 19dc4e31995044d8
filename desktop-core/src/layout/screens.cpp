/*
 * Validates the list of placed screens against a layout and formats the angles shown in the
 * refusals. validate_screens walks the list in order and stops at the first failure, putting each
 * screen through check_screen before comparing its id with the earlier ones. Within a screen the
 * plain ranges come first, then the fields its kind needs or forbids, then its angular extent
 * against the view limits and the clear zone. A status screen without widgets is refused, so
 * fill_status_widgets has to run before validation wherever that omission is allowed.
 */
#include "layout/screens.hpp"

#include <cmath>
#include <cstdio>

#include "json/record.hpp"
#include "json/unicode.hpp"
#include "json/write.hpp"
#include "server/app_state.hpp"
#include "storage/fitting.hpp"

namespace kv::layout {
namespace {

// Slack in degrees for edge comparisons: with a yaw limit of 60, a right edge at 60.0005 passes
// and one at 60.002 is refused.
constexpr double kTolerance = 0.001;
constexpr size_t kMaxIdChars = 32;
constexpr size_t kMaxTitleChars = 24;
constexpr size_t kMaxNoteChars = 400;

bool in_range(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

bool valid_screen_id(const std::string& id) {
  // size() counts bytes, which equals characters here because the loop below admits ASCII only.
  if (id.empty() || id.size() > kMaxIdChars) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string quoted(const std::string& id) { return "「" + id + "」"; }

// The checks of one screen on its own; that ids are unique is the caller's check.
std::optional<std::string> check_screen(const Screen& s, const LayoutConfig& layout, size_t page_count,
                                        const std::set<std::string>& installed_ids) {
  const std::string name = quoted(s.id);
  if (!valid_screen_id(s.id)) return "屏幕 ID" + name + "无效：只能使用 1~32 位小写字母、数字或 -";
  if (s.title && text::scalar_count(*s.title) > kMaxTitleChars)
    return "屏幕" + name + "的标题不能超过 " + std::to_string(kMaxTitleChars) + " 个字符";
  if (!in_range(s.yawDeg, -170.0, 170.0)) return "屏幕" + name + "的水平角需在 -170° ~ 170° 之间";
  if (!in_range(s.pitchDeg, -60.0, 60.0)) return "屏幕" + name + "的俯仰角需在 -60° ~ 60° 之间";
  if (!in_range(s.distanceM, 0.8, 4.0)) return "屏幕" + name + "的距离需在 0.8 ~ 4.0 米之间";
  if (!in_range(s.widthM, 0.2, 2.0)) return "屏幕" + name + "的宽度需在 0.2 ~ 2.0 米之间";
  if (!in_range(s.heightM, 0.1, 1.5)) return "屏幕" + name + "的高度需在 0.1 ~ 1.5 米之间";

  if (s.kind == ScreenKind::Deck) {
    // The index is zero-based: with 3 pages, 0 to 2 pass. With no pages every index fails, and the
    // message still reads 0 ~ 0 because last is kept from wrapping below zero.
    if (!s.deckPageIndex || *s.deckPageIndex >= page_count) {
      const size_t last = page_count == 0 ? 0 : page_count - 1;
      return "Deck 屏" + name + "需绑定有效的 Deck 页（0 ~ " + std::to_string(last) + "）";
    }
  } else if (s.deckPageIndex) {
    return "屏幕" + name + "不是 Deck 屏，deckPageIndex 必须为 null";
  }

  if (s.kind == ScreenKind::Note) {
    if (!s.noteText) return "便签屏" + name + "需填写 noteText";
    if (text::scalar_count(*s.noteText) > kMaxNoteChars)
      return "便签屏" + name + "的文字不能超过 " + std::to_string(kMaxNoteChars) + " 个字符";
  } else if (s.noteText) {
    return "屏幕" + name + "不是便签屏，noteText 必须为 null";
  }

  if (s.kind == ScreenKind::Custom) {
    if (!s.customId) return "自定义屏" + name + "需填写 customId";
    if (!installed_ids.contains(*s.customId)) return "自定义屏" + name + "引用的屏幕包" + quoted(*s.customId) + "未安装";
  } else if (s.customId) {
    return "屏幕" + name + "不是自定义屏，customId 必须为 null";
  }

  if (s.kind == ScreenKind::Status) {
    if (!s.widgets) return "状态屏" + name + "需填写 widgets";
    // An empty widget list passes; only an absent list or a repeated entry is refused.
    std::set<ScreenWidget> seen;
    for (ScreenWidget w : *s.widgets)
      if (!seen.insert(w).second) return "状态屏" + name + "的显示项不能重复";
  } else if (s.widgets) {
    return "屏幕" + name + "不是状态屏，widgets 必须为 null";
  }

  const double hy = half_width_deg(s.widthM, s.distanceM);
  const double hp = half_height_deg(s.heightM, s.distanceM);
  // The extent is the centre plus and minus the half angle: yaw 50 with a half width of 12 spans
  // 38 to 62 and breaks a limit of 60. The range checks above have already made sure that the
  // distance is finite and at least 0.8.
  const double left = s.yawDeg - hy, right = s.yawDeg + hy;
  const double bottom = s.pitchDeg - hp, top = s.pitchDeg + hp;

  const double yaw_max = layout.fovYawMaxDeg;
  if (left < -yaw_max - kTolerance || right > yaw_max + kTolerance)
    return "屏幕" + name + "水平范围 [" + format_degrees(left) + ", " + format_degrees(right) + "] 超出视野上限 ±" +
           format_degrees(yaw_max) + "°";
  const double pitch_max = layout.fovPitchMaxDeg;
  if (bottom < -pitch_max - kTolerance || top > pitch_max + kTolerance)
    return "屏幕" + name + "俯仰范围 [" + format_degrees(bottom) + ", " + format_degrees(top) + "] 超出视野上限 ±" +
           format_degrees(pitch_max) + "°";

  const double c = layout.centerClearHalfYawDeg;
  const double zmin = layout.centerClearPitchMinDeg;
  const double zmax = layout.centerClearPitchMaxDeg;
  // A zero half width or an empty pitch range switches the clear zone off.
  const bool zone = c > 0.0 && zmax > zmin;
  // All four comparisons must hold for the rectangles to overlap, so clearing the zone on one side
  // is enough. The tolerance shrinks the zone here: with c = 15, a left edge at exactly 15 is not
  // below 14.999 and passes.
  if (zone && left < c - kTolerance && right > -c + kTolerance && bottom < zmax - kTolerance &&
      top > zmin + kTolerance)
    return "屏幕" + name + "不能遮挡正前方净空区（水平 ±" + format_degrees(c) + "°、俯仰 " + format_degrees(zmin) +
           "° ~ " + format_degrees(zmax) + "°）";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> validate_screens(const std::vector<Screen>& screens, const LayoutConfig& layout,
                                            size_t page_count, const std::set<std::string>& installed_ids) {
  if (screens.size() > kMaxScreens) return "最多只能配置 " + std::to_string(kMaxScreens) + " 块屏幕";
  std::set<std::string> seen_ids;
  for (const Screen& s : screens) {
    if (auto message = check_screen(s, layout, page_count, installed_ids)) return message;
    if (!seen_ids.insert(s.id).second) return "屏幕 ID" + quoted(s.id) + "重复";
  }
  return std::nullopt;
}

std::string format_degrees(double deg) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", deg);
  std::string out(buf);
  // "60.0" becomes "60", while "12.5" stays as it is.
  if (out.size() >= 2 && out.compare(out.size() - 2, 2, ".0") == 0) out.resize(out.size() - 2);
  return out;
}

void fill_status_widgets(std::vector<Screen>& screens) {
  for (Screen& s : screens)
    if (s.kind == ScreenKind::Status && !s.widgets) s.widgets = all_screen_widgets();
}

}  // namespace kv::layout
