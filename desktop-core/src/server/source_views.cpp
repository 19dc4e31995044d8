/*
 * Keeps the source types in a map by name and the built-in packages in a list in order of
 * addition, and joins the two only when the packages are asked for.
 */
#include "server/source_views.hpp"

#include <algorithm>

namespace kv::server {

void SourceViews::add(SourceKind kind) {
  // The key is a copy because types() later reads the name from the stored entry, which moving it
  // out would empty.
  std::string type = kind.type;
  views_[std::move(type)] = std::move(kind);
}

const SourceViews::Entry* SourceViews::find(std::string_view type) const {
  auto it = views_.find(type);
  return it == views_.end() ? nullptr : &it->second;
}

SourceValue SourceViews::value(AppState& state, std::string_view type, const SourceQuery& query) const {
  return value(find(type), state, query);
}

std::vector<std::string> SourceViews::types() const {
  std::vector<const Entry*> kinds;
  for (const auto& entry : views_) kinds.push_back(&entry.second);
  // Types with equal places stay in the map's name order.
  std::stable_sort(kinds.begin(), kinds.end(), [](const Entry* a, const Entry* b) { return a->place < b->place; });
  std::vector<std::string> names;
  for (const Entry* kind : kinds) names.push_back(kind->type);
  return names;
}

void SourceViews::add_builtin_package(std::string type, BuiltinPackage package) {
  builtins_.emplace_back(std::move(type), std::move(package));
}

std::vector<BuiltinPackage> SourceViews::builtin_packages() const {
  std::vector<BuiltinPackage> out;
  for (const std::string& type : types())
    for (const auto& [made_for, package] : builtins_)
      if (made_for == type) out.push_back(package);
  // With weather placed before news, packages added as news N, untyped X, weather W come out as W,
  // N, X.
  for (const auto& [made_for, package] : builtins_)
    if (made_for.empty() || !find(made_for)) out.push_back(package);
  return out;
}

}  // namespace kv::server
