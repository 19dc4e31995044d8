// The custom-screen area's own state: the installed packages, their secrets and the last
// fetched values of their http sources.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/locked.hpp"
#include "custom/store.hpp"
#include "json/value.hpp"
#include "server/app_state.hpp"
#include "server/async_sync.hpp"

namespace kv::server {
class SourceViews;
}

namespace kv::custom {

// (package id, source name) -> last fetched value of an http source.
using CustomDataMap = std::map<std::pair<std::string, std::string>, json::Value>;

struct CustomArea {
  Locked<CustomScreenStore> screens;
  Locked<SecretStore> secrets;
  Locked<CustomDataMap> data;
  // Wakes the data poller when the placed screens change.
  server::ChangeSignal screensChanged;
  Locked<std::set<std::string>> activeFeeds;
};

inline CustomArea& custom_area(const server::AppState& state) { return state.area<CustomArea>(); }

// "http" (the last fetched value) and "clock" (drawn by the glasses: null).
void register_source_views(server::SourceViews& views);

}  // namespace kv::custom
