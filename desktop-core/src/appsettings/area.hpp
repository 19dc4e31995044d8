// What the app-settings area gives the assembly: /api/app/settings and /api/app/focus, and
// its state, the desktop preferences ("app-prefs.json") read at start.
#pragma once

#include <filesystem>

#include "server/app_state.hpp"
#include "server/file_state.hpp"
#include "storage/prefs.hpp"

namespace kv::server {
class Router;
}

namespace kv::appsettings {

struct AppSettingsArea {
  explicit AppSettingsArea(std::filesystem::path data_dir) : dataDir(std::move(data_dir)) {
    prefs.set(load_app_prefs(dataDir));
  }
  std::filesystem::path dataDir;
  // Theme and interface language, saved whole at each change.
  server::FileState<AppPrefs> prefs{[this](const AppPrefs& p) { return save_app_prefs(dataDir, p); }};
};

inline AppSettingsArea& app_settings_area(const server::AppState& state) { return state.area<AppSettingsArea>(); }

void register_routes(server::Router& router);

}  // namespace kv::appsettings
