// What the server may ask of the desktop shell. The shell implements it; a server running
// without the shell has none and its endpoints answer with their "not available" forms.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace kv::server {

class ShellHooks {
 public:
  virtual ~ShellHooks() = default;
  virtual Result<bool> autostart_is_enabled() = 0;
  virtual Status set_autostart(bool enabled) = 0;
  // Posts the theme to the window and returns at once.
  virtual void apply_theme(const std::string& theme) = 0;
  // Replaces the program by a staged update and restarts; true when the restart started.
  virtual bool restart_for_update() = 0;
  // Shows the main window and routes it; true when the job reached the main thread.
  virtual bool focus_route(const std::optional<std::string>& route) = 0;
  virtual bool can_pick_executable() = 0;
  // Blocks the calling thread until the user picked a program file or cancelled.
  virtual std::optional<std::filesystem::path> pick_executable() = 0;
};

}  // namespace kv::server
