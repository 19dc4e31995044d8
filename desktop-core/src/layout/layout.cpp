/*
 * Checks a field-of-view layout, merges partial updates into it and commits it to the persistent
 * state. A patch goes through merge, rule check and commit on one draft inside a single state
 * change, and a refusal at either check returns before the draft's layout is touched. The commit
 * looks again at the screens already placed, because a narrower limit or a larger clear zone can
 * make a stored screen illegal.
 */
#include "layout/layout.hpp"

#include <cmath>

#include "custom/area.hpp"
#include "json/write.hpp"
#include "layout/screens.hpp"
#include "server/app_state.hpp"

namespace kv::json {

template <> struct RecordDef<layout::LayoutPatch> {
  using P = layout::LayoutPatch;
  static constexpr std::string_view name = "LayoutPatch";
  static P init() { return {}; }
  static constexpr auto fields = std::make_tuple(
      defaulted("fovYawMaxDeg", &P::fovYawMaxDeg), defaulted("fovPitchMaxDeg", &P::fovPitchMaxDeg),
      defaulted("centerClearHalfYawDeg", &P::centerClearHalfYawDeg),
      defaulted("centerClearPitchMinDeg", &P::centerClearPitchMinDeg),
      defaulted("centerClearPitchMaxDeg", &P::centerClearPitchMaxDeg), defaulted("headGain", &P::headGain),
      defaulted("snapDeg", &P::snapDeg), defaulted("dwellEnabled", &P::dwellEnabled),
      defaulted("dwellMs", &P::dwellMs), defaulted("recenterMode", &P::recenterMode),
      defaulted("centerClearBlank", &P::centerClearBlank));
};

}  // namespace kv::json

KV_JSON_DEFINE_CODEC(kv::layout::LayoutPatch)

namespace kv::layout {
namespace {

// Both bounds are inclusive, so 20 and 170 pass as yaw limits; NaN and infinities fail.
bool in_range(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

template <class T>
void take(T& field, const std::optional<T>& value) {
  // Tests presence, not the value, so a patch can set false or 0: a present dwellEnabled of false
  // overwrites true.
  if (value) field = *value;
}

}  // namespace

std::optional<std::string> validate_layout(const LayoutConfig& l) {
  if (!in_range(l.fovYawMaxDeg, 20.0, 170.0)) return "水平视野上限需在 20° ~ 170° 之间";
  if (!in_range(l.fovPitchMaxDeg, 8.0, 60.0)) return "俯仰视野上限需在 8° ~ 60° 之间";
  if (!in_range(l.headGain, 1.0, 2.0)) return "头动增益需在 1.0 ~ 2.0 之间";
  if (l.snapDeg != 2 && l.snapDeg != 4 && l.snapDeg != 8) return "吸附步长只能是 2°、4° 或 8°";
  if (!in_range(l.centerClearHalfYawDeg, 0.0, 170.0)) return "正中净空水平半角需在 0° ~ 170° 之间";
  const double lo = l.centerClearPitchMinDeg, hi = l.centerClearPitchMaxDeg;
  // Equal bounds pass and give a zone without height, which validate_screens then treats as
  // switched off.
  if (!std::isfinite(lo) || !std::isfinite(hi) || hi > 60.0 || lo > hi || lo < -60.0) return "正中净空俯仰范围无效";
  return std::nullopt;
}

LayoutConfig merge_layout_patch(const LayoutConfig& current, const LayoutPatch& p) {
  LayoutConfig l = current;
  take(l.fovYawMaxDeg, p.fovYawMaxDeg);
  take(l.fovPitchMaxDeg, p.fovPitchMaxDeg);
  take(l.centerClearHalfYawDeg, p.centerClearHalfYawDeg);
  take(l.centerClearPitchMinDeg, p.centerClearPitchMinDeg);
  take(l.centerClearPitchMaxDeg, p.centerClearPitchMaxDeg);
  take(l.headGain, p.headGain);
  take(l.snapDeg, p.snapDeg);
  take(l.dwellEnabled, p.dwellEnabled);
  take(l.dwellMs, p.dwellMs);
  take(l.recenterMode, p.recenterMode);
  take(l.centerClearBlank, p.centerClearBlank);
  return l;
}

std::optional<server::ApiError> commit_layout(server::AppState& state, PersistentState& draft,
                                              const LayoutConfig& layout) {
  const std::set<std::string> installed = custom::installed_custom_ids(state);
  if (auto message = validate_screens(draft.screens, layout, draft.deck.pages.size(), installed))
    return server::ApiError{400, std::move(*message)};
  // Reached only when the draft's screens all pass, so a refused layout never enters the draft.
  draft.layout = layout;
  return std::nullopt;
}

std::optional<server::ApiError> apply_layout_patch(server::AppState& state, const LayoutPatch& patch) {
  // Read, merge, check and commit all run inside one change, under both locks.
  return server::error_of(state.change<std::monostate>({}, [&](PersistentState& draft) -> server::Done {
    // The rules apply to the merged result, not to the patch alone. With a stored clear-zone pitch
    // of -10 to 10, a patch holding only centerClearPitchMinDeg = 20 gives lo 20 > hi 10 and is
    // refused.
    const LayoutConfig merged = merge_layout_patch(draft.layout, patch);
    if (auto message = validate_layout(merged)) return server::ApiError{400, std::move(*message)};
    return server::done_unless(commit_layout(state, draft, merged));
  }));
}

}  // namespace kv::layout
