// The table of custom-screen data-source views: source type -> the function that gives the
// source's current value. Each area adds the types it shows; a later addition of a type
// replaces the earlier one.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "server/snapshot_record.hpp"

namespace kv::server {

class AppState;

// One source of one placed custom screen, asked for while a snapshot is being built.
struct SourceQuery {
  const std::string& packageId;
  const std::string& sourceId;
  const DockSnapshot& snapshot;
};

using SourceView = std::function<json::Value(AppState&, const SourceQuery&)>;

class SourceViews {
 public:
  void add(std::string type, SourceView view);
  // The value of a source of this type; null for a type that no area shows.
  json::Value value(AppState& state, std::string_view type, const SourceQuery& query) const;

 private:
  std::map<std::string, SourceView, std::less<>> views_;
};

}  // namespace kv::server
