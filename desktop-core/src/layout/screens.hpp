// The placed screens: the rules of the list (count, ids, ranges, the fields each kind
// needs or forbids, the fit into the field of view, the clear zone, unique ids), the
// degree texts of their messages, and the list's JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/records.hpp"

namespace kv::json {
class Writer;
}
namespace kv::server {
class AppState;
}

namespace kv::layout {

inline constexpr size_t kMaxScreens = 24;

// The message of the first failing rule, or nothing when the list passes. Reads the yaw
// and pitch limits and the clear zone of `layout`; `page_count` is the number of deck pages.
std::optional<std::string> validate_screens(const std::vector<Screen>& screens, const LayoutConfig& layout,
                                            size_t page_count, const std::set<std::string>& installed_ids);

// One digit after the point (nearest tenth, ties to even), a trailing ".0" dropped:
// 60 -> "60", 12.5 -> "12.5", 61.566 -> "61.6".
std::string format_degrees(double deg);

// Gives every status screen without `widgets` the four widgets in their order.
void fill_status_widgets(std::vector<Screen>& screens);

// The list as a JSON array of 13-key objects (absent optionals as null).
void write_screen(json::Writer& w, const std::vector<Screen>& screens);

}  // namespace kv::layout
