#include "deck/icon_names.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "deck/icons.hpp"

namespace kv::deck {

namespace {

struct NameList {
  std::vector<std::string> owned;
  std::vector<std::string_view> views;
};

// Read once from the embedded set; empty only if that text were unreadable, which the
// start-up check of the server refuses anyway.
const NameList& names() {
  static const NameList list = [] {
    NameList l;
    auto d = deserialize_icon_dictionary(builtin_icon_text());
    if (d.ok()) {
      for (const auto& [name, icon] : d->icons) l.owned.push_back(name);
    }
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
