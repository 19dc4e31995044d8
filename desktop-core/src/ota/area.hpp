// What the updater gives the assembly: its endpoints under /api/ota/ and the automatic
// check loop, and the desktop shell the restart into a staged update. Its state is the
// OtaState slot made while the server state is built.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "ota/ota_state.hpp"
#include "server/app_state.hpp"

namespace kv::server {
class Router;
}

namespace kv::ota {

inline OtaState& ota_area(const server::AppState& state) { return state.area<OtaState>(); }

// GET /api/ota/status, PUT /api/ota/settings, POST /api/ota/check, /apply and /restart.
void register_routes(server::Router& router);

// The automatic check: 5 s after the start, then every 4 hours, until the stop.
void spawn_auto_check_loop(std::shared_ptr<server::AppState> state, server::TaskHandle handle);

// What a restart into the update runs: the script and its arguments; none when nothing is
// staged (the same program starts again).
struct ReplaceJob {
  std::filesystem::path script;
  std::filesystem::path src;
  std::filesystem::path dst;
  std::filesystem::path meta;
};

// Blocking. Checks the staged record and file (which must be the staged folder's own
// file, meant to replace `running_exe`), then writes the replacement script. An error
// means the restart must not happen.
Result<std::optional<ReplaceJob>> prepare_update_restart(const std::filesystem::path& data_dir,
                                                         const std::filesystem::path& running_exe);

}  // namespace kv::ota
