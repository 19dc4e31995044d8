// What the snapshot needs of an installed screen package: its data sources in order and
// the view the glasses draw.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "custom/store.hpp"
#include "json/value.hpp"

namespace kv::custom {

struct SourceRef {
  std::string id;    // the source's name in the package
  std::string type;  // "system", "todos", …, "http"
};

struct CustomScreenListEntry {
  std::string id;
  std::vector<SourceRef> sources;
  std::shared_ptr<const ScreenPackage> package;
};

// Called on the package store as it is now.
CustomScreenListEntry custom_screen_list_entry(const std::string& id, const PackageEntry& entry);
// The package's view for the client (the "template" of a custom screen view).
json::Value resolve_custom_screen(const CustomScreenListEntry& entry);

}  // namespace kv::custom
