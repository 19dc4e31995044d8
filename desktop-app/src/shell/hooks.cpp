// What the server may ask of the desktop: launch at login, the window's theme, showing and
// routing the window, the program file chooser, the restart for an update.
#include "shell/desktop.hpp"
#include "shell/main_thread.hpp"

namespace kv::shell {
namespace {

// Carries the server's requests over to the shell. It keeps only what a restart needs; the rest is
// reached through desktop() and the shell's functions.
class DesktopHooks : public server::ShellHooks {
 public:
  DesktopHooks(std::filesystem::path data_dir, std::shared_ptr<server::ShutdownSignal> shutdown,
               std::shared_ptr<std::atomic<bool>> stopped)
      : dataDir_(std::move(data_dir)), shutdown_(std::move(shutdown)), stopped_(std::move(stopped)) {}

  // Both login item calls dereference desktop().login, so it must be set before the server can
  // ask.
  Result<bool> autostart_is_enabled() override { return desktop().login->is_enabled(); }
  Status set_autostart(bool enabled) override { return desktop().login->set_enabled(enabled); }

  void apply_theme(const std::string& theme) override {
    const ThemeChoice choice = theme_choice(theme);
    // The window belongs to the main thread, so the change is posted there. The job captures the
    // parsed choice by value and does not depend on the caller's string.
    post_to_main([choice] { apply_window_theme(choice); });
  }

  bool restart_for_update() override { return commit_update_and_restart(dataDir_, shutdown_, stopped_); }

  bool focus_route(const std::optional<std::string>& route) override { return navigate_to_route(route); }
  bool can_pick_executable() override { return true; }
  // Holds the calling thread until the user closes the chooser; empty when nothing was chosen.
  std::optional<std::filesystem::path> pick_executable() override { return choose_program_file(); }

 private:
  std::filesystem::path dataDir_;
  // Shared ownership keeps the signal and the flag alive as long as these hooks exist.
  std::shared_ptr<server::ShutdownSignal> shutdown_;
  std::shared_ptr<std::atomic<bool>> stopped_;
};

}  // namespace

std::shared_ptr<server::ShellHooks> make_shell_hooks(std::filesystem::path data_dir,
                                                     std::shared_ptr<server::ShutdownSignal> shutdown,
                                                     std::shared_ptr<std::atomic<bool>> stopped) {
  return std::make_shared<DesktopHooks>(std::move(data_dir), std::move(shutdown), std::move(stopped));
}

}  // namespace kv::shell
