/*
 * Feeds the source-view table with what custom screens need: which placed sources have a given
 * type, a null view for clock sources, and a view for http sources. The http view reads the cache
 * that fetch_custom_source fills under (package id, source name), so it makes no request itself.
 */
#include "custom/area.hpp"

#include "custom/builtins.hpp"
#include "custom/entries.hpp"
#include "custom/package.hpp"
#include "server/source_views.hpp"

namespace kv::custom {

namespace {

// The sources of the placed, installed packages that have this type.
std::vector<server::SourceTarget> placed_sources_of(const server::AppState& state, std::string_view type) {
  std::vector<server::SourceTarget> targets;
  // placed_sources returns a fresh vector that lives until the loop ends, so the strings can be
  // moved out of it.
  for (PlacedSource& placed : placed_sources(state))
    if (placed.source.type == type)
      targets.push_back(server::SourceTarget{std::move(placed.packageId), std::move(placed.source.name)});
  return targets;
}

}  // namespace

void register_source_views(server::SourceViews& views) {
  views.set_placement(placed_sources_of);
  views.add({.type = "clock", .place = 4, .view = [](server::AppState&, const server::SourceQuery&) {
               return json::Value();
             }});
  views.add({.type = std::string(kHttpSourceType),
             .place = 13,
             .view = [](server::AppState& state, const server::SourceQuery& q) {
               return custom_area(state).data.with([&](const CustomDataMap& m) {
                 auto it = m.find({q.packageId, q.sourceId});
                 // A source whose first fetch has not succeeded yet has no entry and shows as
                 // null.
                 return it == m.end() ? json::Value() : it->second;
               });
             },
             .stamp = [](const server::AppState& state) { return custom_area(state).data.version(); }});
  add_own_builtin_packages(views);
}

}  // namespace kv::custom
