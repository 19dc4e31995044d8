// The parts of the desktop shell that share the GTK main thread: the main window with its
// theme, navigation guard and route hand-off, the tray, the dialogs and the hooks.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/single_instance.hpp"
#include "server/app_state.hpp"
#include "server/http_server.hpp"
#include "server/shell_hooks.hpp"
#include "shell/login_item.hpp"
#include "shell/window_config.hpp"

namespace kv::shell {

// Routes that wait for the page's first finished load.
struct HandoffState {
  std::mutex m;
  std::optional<std::string> pending;
  bool pageReady = false;
};

// The running application: the one window "main", its webview, the tray's check item.
// Touched only on the main thread, except `handoff` (its own lock) and `exitCode`.
struct Desktop {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkCssProvider* windowCss = nullptr;
  ThemeChoice theme = ThemeChoice::System;
  HandoffState handoff;
  GtkCheckMenuItem* autostartItem = nullptr;
  bool settingAutostartMark = false;
  std::atomic<int> exitCode{0};
  std::unique_ptr<LoginItem> login;
};
Desktop& desktop();

// Ends the main loop with the exit code.
void quit_application(int code);

// ---- identity ----
// The program name (the application id) before the window system starts.
void set_program_identity();
// After it: the program's icon for every window.
void install_app_icon();
// An icon theme folder (holding hicolor/scalable/apps/<id>.svg) for a program whose
// icon is not installed where the system looks.
std::optional<std::filesystem::path> app_icon_folder();

// ---- display ----
// Calls `on_lost` (which must end the process) when the connection to an X11 display
// breaks; false on other displays.
bool watch_display_loss(GdkDisplay* display, void (*on_lost)());

// ---- main window ----
struct WindowSettings {
  std::string url;
  ThemeChoice theme = ThemeChoice::System;
  std::string startScript;
};
// Creates and shows the main window; an error text when it cannot be created.
std::optional<std::string> create_main_window(const WindowSettings& settings);
// With the launcher's activation token of a later start, when it had one.
void show_main_window(const std::string& activation_token = {});
void set_window_background(bool dark);
void apply_window_theme(ThemeChoice theme);
// Keeps GTK_THEME as the program found it (call before other threads run).
void remember_system_theme();
// Whether the system's own theme is dark.
bool system_prefers_dark();

// ---- route hand-off ----
bool navigate_to_route(std::optional<std::string> route, std::string activation_token = {});
void on_second_instance(const std::vector<std::string>& args, const std::string& activation_token);

// ---- downloads ----
// Every download of the view's context is saved under a name of its own in the user's
// download folder, and the user is told where it went.
void watch_downloads(WebKitWebContext* context);

// ---- tray ----
std::optional<std::string> build_tray();
// Whether a tray icon is actually shown somewhere (a StatusNotifier host took it, or the
// older system tray embedded it).
bool tray_is_shown();

// ---- dialogs ----
// The native error dialog; waits until it is closed (posts to the main thread and waits
// when called elsewhere). Installed with set_error_dialog.
void native_error_dialog(const std::string& text);
// Closes every open dialog (SIGTERM while a dialog waits for the user).
void close_open_dialogs();
// The file chooser "选择应用程序"; blocks the calling thread until it closes.
std::optional<std::filesystem::path> choose_program_file();

// ---- restart ----
// What a restart into an update needs from the rest of the shell.
struct RestartSupport {
  // The server task, taken out by the first restart.
  std::mutex taskMutex;
  std::optional<server::TaskHandle> serverTask;
  // The single-instance lock of this (first) instance.
  std::mutex instanceMutex;
  platform::SingleInstance* instance = nullptr;
  // Set by a restart request: the program starts again once the event loop has ended.
  std::atomic<bool> restartPending{false};
  // The arguments of this start, for the next one.
  std::vector<std::string> args;
};
RestartSupport& restart_support();
// Gives up the single-instance lock, so that the next start is a first instance.
void release_single_instance();
// Ends the event loop and the program with the code (at once when the loop is gone).
void request_exit(int code);
// Ends the event loop, after which the program starts again.
void request_restart();
// Starts this program file again, detached, with the arguments of this start.
void start_program_again();
// Checks the staged program and writes the replacement script, then starts the thread
// that stops the server and ends the program; false (with the reason on the standard
// error stream) when the restart cannot begin.
bool commit_update_and_restart(const std::filesystem::path& data_dir,
                               const std::shared_ptr<server::ShutdownSignal>& shutdown,
                               const std::shared_ptr<std::atomic<bool>>& stopped);

// ---- hooks ----
std::shared_ptr<server::ShellHooks> make_shell_hooks(std::filesystem::path data_dir,
                                                     std::shared_ptr<server::ShutdownSignal> shutdown,
                                                     std::shared_ptr<std::atomic<bool>> stopped);

}  // namespace kv::shell
