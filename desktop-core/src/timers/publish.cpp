#include "timers/publish.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "custom/area.hpp"
#include "custom/view.hpp"
#include "server/app_state.hpp"
#include "server/broadcast.hpp"

namespace kv::timers {

void publish_source_data(server::AppState& state, std::string_view source_type, const json::Value& value) {
  std::vector<std::string> ids;
  for (const auto& screen : state.persisted().screens)
    if (screen.kind == ScreenKind::Custom && screen.customId) ids.push_back(*screen.customId);
  if (ids.empty()) return;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  std::vector<std::pair<std::string, std::string>> targets;  // (package id, source name)
  custom::custom_area(state).screens.with([&](const custom::CustomScreenStore& store) {
    for (const auto& id : ids) {
      auto it = store.packages.find(id);
      if (it == store.packages.end()) continue;
      for (const auto& src : custom::custom_screen_list_entry(id, it->second).sources)
        if (src.type == source_type) targets.emplace_back(id, src.id);
    }
  });
  for (auto& [custom_id, source] : targets)
    state.broadcast->send(server::make_out_message(server::CustomData{std::move(custom_id), std::move(source), value}));
}

void broadcast_toast(server::AppState& state, server::ToastLevel level, std::string text) {
  state.broadcast->send(server::make_out_message(server::Toast{level, std::move(text), 2400}));
}

}  // namespace kv::timers
