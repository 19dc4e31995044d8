// The first-start state and the built-in screens.
#pragma once

#include <vector>

#include "storage/records.hpp"

namespace kv {

LegacyLayout default_legacy_layout();

// The built-in screens at the angles of an older layout, fitted to `layout`.
std::vector<Screen> screens_from_legacy_layout(const LegacyLayout& legacy, const LayoutConfig& layout);

// What a new user sees: sample to-dos, a two-page deck, the built-in screens and the
// default settings of every panel.
PersistentState default_persistent_state(int64_t now_ms);
PersistentState default_persistent_state();

}  // namespace kv
