#include "custom/view.hpp"

#include "custom/package.hpp"

namespace kv::custom {

CustomScreenListEntry custom_screen_list_entry(const std::string& id, const PackageEntry& entry) {
  CustomScreenListEntry e;
  e.id = id;
  e.package = entry.package;
  if (entry.package)
    for (const auto& s : entry.package->sources)
      e.sources.push_back(SourceRef{s.name, std::string(data_source_kind_name(s.kind))});
  return e;
}

json::Value resolve_custom_screen(const CustomScreenListEntry& entry) {
  json::Object t;
  const json::Value* root = entry.package ? entry.package->document.find("root") : nullptr;
  t.emplace_back("root", root ? *root : json::Value());
  json::Object size;
  size.emplace_back("widthM", json::Value(entry.package ? entry.package->width_m : 0.0));
  size.emplace_back("heightM", json::Value(entry.package ? entry.package->height_m : 0.0));
  t.emplace_back("size", json::Value(std::move(size)));
  return json::Value(std::move(t));
}

}  // namespace kv::custom
