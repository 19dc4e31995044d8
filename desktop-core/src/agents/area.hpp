// The coding agents' own state and views.
#pragma once

#include <filesystem>
#include <optional>

#include "base/locked.hpp"
#include "json/value.hpp"
#include "server/app_state.hpp"

namespace kv::server {
class SourceViews;
}

namespace kv::agents {

struct AgentsArea {
  // The agents' overview as the "agents" data source shows it (nothing until read).
  Locked<std::optional<json::Value>> overview;
  // The home folder the agents' settings are read from.
  std::filesystem::path homeDir;
  bool codexAvailable = false;
};

inline AgentsArea& agents_area(const server::AppState& state) { return state.area<AgentsArea>(); }

// "agents" and "codex".
void register_source_views(server::SourceViews& views);

}  // namespace kv::agents
