// The glasses' message of the sky settings: "overhead.update".
#pragma once

#include "storage/records.hpp"

namespace kv::overhead {

// The complete sky settings; an absent member takes the default value, null is refused.
struct OverheadUpdate {
  OverheadConfig overhead;
};

}  // namespace kv::overhead
