#include "deck/icon_names.hpp"

#include <algorithm>
#include <array>

namespace kv::deck {
namespace {

constexpr std::array<std::string_view, 16> kIconNames = {
    "cursor", "terminal", "chrome", "codex", "wechat", "notes", "figma",    "finder",
    "music",  "mic",      "todo",   "calendar", "bolt", "window", "globe", "sync",
};

}  // namespace

std::span<const std::string_view> builtin_icon_names() { return kIconNames; }

bool is_builtin_icon_name(std::string_view name) {
  return std::find(kIconNames.begin(), kIconNames.end(), name) != kIconNames.end();
}

}  // namespace kv::deck
