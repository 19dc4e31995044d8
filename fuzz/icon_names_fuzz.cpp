// The icon names for the fuzz build, read from the embedded icon set with the JSON
// reader: the keys of its "icons" object. The program's own list goes through the
// record engine, whose header clang 14 cannot compile (it captures structured
// bindings in lambdas), and the fuzz target is built with clang.
#include <algorithm>
#include <string>
#include <vector>

#include "deck/icon_names.hpp"
#include "deck/icons.hpp"
#include "json/parse.hpp"

namespace kv::deck {
namespace {

struct NameList {
  std::vector<std::string> owned;
  std::vector<std::string_view> views;
};

const NameList& names() {
  static const NameList list = [] {
    NameList l;
    auto doc = json::parse(builtin_icon_text());
    if (doc.ok()) {
      if (const json::Value* icons = doc->find("icons"); icons != nullptr && icons->is_object())
        for (const auto& m : icons->as_object()) l.owned.push_back(m.first);
    }
    std::sort(l.owned.begin(), l.owned.end());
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
