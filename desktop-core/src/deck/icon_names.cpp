#include "deck/area.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "deck/icons.hpp"
#include "json/parse.hpp"

namespace kv::deck {

namespace {

struct NameList {
  std::vector<std::string> owned;
  std::vector<std::string_view> views;
};

// The keys of the embedded set's "icons" object, read once and sorted. Only the JSON
// reader is used, so that the fuzz build (clang, without the record engine) compiles this
// file too. Empty only if that text were unreadable, which the start-up check of the
// server refuses anyway.
const NameList& names() {
  static const NameList list = [] {
    NameList l;
    auto doc = json::parse(builtin_icon_text());
    if (doc.ok()) {
      if (const json::Value* icons = doc->find("icons"); icons != nullptr && icons->is_object())
        for (const auto& m : icons->as_object()) l.owned.push_back(m.first);
    }
    std::sort(l.owned.begin(), l.owned.end());
    l.owned.erase(std::unique(l.owned.begin(), l.owned.end()), l.owned.end());
    for (const auto& n : l.owned) l.views.emplace_back(n);
    return l;
  }();
  return list;
}

}  // namespace

std::span<const std::string_view> builtin_icon_names() { return names().views; }

bool is_builtin_icon_name(std::string_view name) {
  const auto& v = names().views;
  return std::binary_search(v.begin(), v.end(), name);
}

}  // namespace kv::deck
