// The glasses' message of the layout: "layout.update".
#pragma once

#include "layout/layout.hpp"

namespace kv::layout {

// Each member of the patch optional; an absent or null member keeps the current value.
struct LayoutUpdate {
  LayoutPatch patch;
};

}  // namespace kv::layout
