// The field-of-view layout: its rules, the partial update carried by "layout.update",
// and the commit that re-checks the placed screens against a new layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"
#include "server/api_error.hpp"
#include "storage/records.hpp"

namespace kv::json {
class Writer;
}
namespace kv::server {
class AppState;
}

namespace kv::layout {

// Every key optional; an absent or null key keeps the current value.
struct LayoutPatch {
  std::optional<double> fovYawMaxDeg;
  std::optional<double> fovPitchMaxDeg;
  std::optional<double> centerClearHalfYawDeg;
  std::optional<double> centerClearPitchMinDeg;
  std::optional<double> centerClearPitchMaxDeg;
  std::optional<double> headGain;
  std::optional<uint8_t> snapDeg;
  std::optional<bool> dwellEnabled;
  std::optional<uint64_t> dwellMs;
  std::optional<RecenterMode> recenterMode;
  std::optional<bool> centerClearBlank;
};

// The message of the first failing rule, or nothing. Order: yaw limit, pitch limit, head
// gain, snap step, clear-zone half width, clear-zone pitch range.
std::optional<std::string> validate_layout(const LayoutConfig& layout);

// The layout with every field present in the patch replaced, exactly as given.
LayoutConfig merge_layout_patch(const LayoutConfig& current, const LayoutPatch& patch);

// The commit step, run on the working copy inside AppState::change (both locks held):
// re-checks the copy's screens against `layout` (400 with the screen check's message) and
// then puts `layout` into the copy. `layout` must already have passed validate_layout.
std::optional<server::ApiError> commit_layout(server::AppState& state, PersistentState& draft,
                                              const LayoutConfig& layout);

// "layout.update": merges the patch into the stored layout, checks it (400), commits,
// saves and publishes one snapshot. Takes the locks itself; the caller holds none.
std::optional<server::ApiError> apply_layout_patch(server::AppState& state, const LayoutPatch& patch);


}  // namespace kv::layout

KV_JSON_DECLARE_CODEC(kv::layout::LayoutPatch);
