// The desktop program's start: the single-instance lock, the setup step (listener, data
// directory, preferences, UI folder, hooks, server task, window, tray), the event loop,
// and the failure paths that end in a start-up log record and a dialog.
#include <glib-unix.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "appshell/instance_info.hpp"
#include "appshell/startup_log.hpp"
#include "dock/server_task.hpp"
#include "headless.hpp"
#include "link/area.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/single_instance.hpp"
#include "server/runtime.hpp"
#include "shell/desktop.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell.hpp"
#include "storage/prefs.hpp"

namespace kv::shell {

namespace fs = std::filesystem;

namespace {

// What the setup step leaves running.
struct Running {
  std::shared_ptr<server::Runtime> runtime;
  std::shared_ptr<server::ShutdownSignal> shutdown;
  std::thread serverThread;
  platform::FileLock dataDirLock;  // released after the server has stopped
  // What later starts are told: the folder served and the port bound.
  fs::path dataDir;
  uint16_t port = 0;
};

// The server task's end: nothing after a requested stop; after a failure a "server"
// record, the dialog on the main thread and then the end of the program with code 1.
void server_thread(server::ServerTask task, fs::path log_dir) {
  Status served = dock::run_server_task(std::move(task));
  if (served.ok()) return;
  const std::string message = served.error().full();
  auto written = appshell::write_startup_log(log_dir, "server", message);
  std::string text(appshell::kServerOpening);
  text += message;
  if (written.ok()) text += appshell::log_path_hint(*written);
  const bool posted = post_to_main([text] {
    appshell::show_error_dialog(text);
    quit_application(1);
  });
  if (!posted) {
    std::cerr << text << std::endl;
    desktop().exitCode.store(1);
  }
}

// On failure `run` holds what was already started, for the caller to stop.
Status run_setup(uint16_t port, const std::vector<std::string>& args, Running& run) {
  run.runtime = std::make_shared<server::Runtime>();
  run.runtime->start();
  // The fixed port before anything else: there is no other port to try.
  auto bound = server::HttpServer::bind(*run.runtime, "0.0.0.0", port);
  if (!bound.ok()) {
    run.runtime->join();
    return Error(bound.error().full());
  }
  // The data directory.
  auto data_dir = appshell::resolve_data_dir();
  if (!data_dir.ok()) {
    run.runtime->join();
    return Error(data_dir.error());
  }
  auto data_lock = app::claim_data_dir(*data_dir);
  if (!data_lock.ok()) {
    run.runtime->join();
    return Error(data_lock.error().full());
  }
  run.dataDirLock = std::move(data_lock).value();
  run.dataDir = *data_dir;
  // The look.
  const AppPrefs prefs = load_app_prefs(*data_dir);
  const appshell::ThemeChoice theme = appshell::theme_choice(prefs.theme);
  // The UI folder.
  const auto candidates = app::ui_folder_candidates();
  auto ui = app::find_ui_folder(candidates);
  if (!ui) {
    run.runtime->join();
    return Error(app::ui_resources_missing_message(candidates));
  }
  // Name, relay, hooks.
  server::ServerTask task;
  task.runtime = run.runtime;
  task.listener = std::move(bound).value();
  task.options.dataDir = *data_dir;
  task.options.serverName = app::server_name();
  task.options.builtinUiDir = *ui;
  task.options.relayUrl = relay::resolve_relay_base();
  task.options.shellHooks = make_shell_hooks(*data_dir, task.shutdown, task.stopped);
  task.options.port = task.listener->port();
  // The port actually bound (it differs only for port 0, where the configured number
  // would give the window an address nobody listens on).
  const uint16_t bound_port = task.options.port;
  run.port = bound_port;
  run.shutdown = task.shutdown;
  // The server task; aborting it stops the runtime under it.
  {
    server::TaskHandle handle;
    handle.abortFn = [runtime = run.runtime] { runtime->stop(); };
    std::lock_guard lock(restart_support().taskMutex);
    restart_support().serverTask = std::move(handle);
  }
  run.serverThread = std::thread(server_thread, std::move(task), *data_dir);

  // The window, with the route of a korvane:// argument.
  WindowSettings window;
  window.url = appshell::main_url(bound_port, appshell::initial_route(args));
  window.theme = theme;
  window.startScript = appshell::start_script(theme, prefs.locale);
  if (auto failed = create_main_window(window)) return Error(*failed);
  // The tray, last.
  if (auto failed = build_tray()) return Error(*failed);
  return {};
}

void stop_running(Running& run) {
  if (run.shutdown) run.shutdown->notify();
  if (run.serverThread.joinable()) run.serverThread.join();
  if (run.runtime) run.runtime->join();
}

// The launcher's token for raising a window: XDG_ACTIVATION_TOKEN (Wayland), else
// DESKTOP_STARTUP_ID (X11). Read before GTK starts, which takes both for itself.
std::string launcher_activation_token() {
  for (const char* var : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    std::string v = platform::env_or(var, "");
    if (!v.empty()) return v;
  }
  return {};
}

// What must be undone when the display goes away under the running program.
struct DisplayLossContext {
  platform::SingleInstance* instance = nullptr;
  Running* run = nullptr;
  std::string display;
};
DisplayLossContext g_display_loss;

// The X connection is gone (the server ended, or the client was killed). Xlib gives no
// way back to the main loop: the record is written, the single-instance socket removed
// and the server stopped here, and the process ends without the window system.
void on_display_lost() {
  set_main_loop_open(false);
  appshell::set_error_dialog(nullptr);
  if (g_display_loss.instance != nullptr) g_display_loss.instance->remove_socket_file();
  const std::string message = "与图形显示环境 " + g_display_loss.display + " 的连接已断开";
  std::optional<fs::path> dir;
  if (auto d = appshell::resolve_data_dir(); d.ok()) dir = *d;
  auto written = appshell::write_startup_log(dir, "display", message);
  std::string line = std::string(appshell::kProductName) + " 已退出：" + message;
  if (written.ok()) line += appshell::log_path_hint(*written);
  std::cerr << line << std::endl;
  if (g_display_loss.run != nullptr) stop_running(*g_display_loss.run);
  std::_Exit(1);
}

gboolean on_stop_signal(gpointer) {
  // A dialog that waits for the user is closed as if answered; the loop then ends.
  close_open_dialogs();
  quit_application(desktop().exitCode.load());
  return G_SOURCE_CONTINUE;
}

}  // namespace

void quit_application(int code) {
  desktop().exitCode.store(code);
  if (gtk_main_level() > 0) gtk_main_quit();
}

int run_shell(int argc, char** argv, uint16_t port) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  const std::string activation_token = launcher_activation_token();
  set_program_identity();
  remember_system_theme();

  // The window system first: without it nothing of the desktop can be built.
  if (!gtk_init_check(&argc, &argv)) {
    appshell::report_startup_failure("build", appshell::kBuildOpening, "无法连接图形显示环境");
    return 1;
  }
  install_app_icon();
  set_main_loop_open(true);
  appshell::set_error_dialog(native_error_dialog);

  // One instance: a later start hands over its command line and ends.
  platform::SingleInstance instance{std::string(appshell::kAppId)};
  platform::InstanceMessage self;
  self.args = args;
  std::error_code ec;
  self.cwd = fs::current_path(ec).string();
  self.activation_token = activation_token;
  // A later start that asked for another data folder or port says so before it hands
  // over: the lock is per user, and its settings do not reach the running program.
  std::optional<fs::path> own_dir;
  if (auto d = appshell::resolve_data_dir(); d.ok()) own_dir = *d;
  auto tell_mismatch = [&](const std::optional<std::string>& info) {
    auto running = info ? appshell::decode_instance_info(*info) : std::nullopt;
    if (!running) return;
    if (auto note = appshell::handoff_mismatch_note(*running, own_dir, port)) std::cerr << *note << std::endl;
  };
  auto role = instance.acquire(
      self, [](platform::InstanceMessage m) { on_second_instance(m.args, m.activation_token); }, tell_mismatch);
  if (!role.ok()) {
    set_main_loop_open(false);
    appshell::report_startup_failure("build", appshell::kBuildOpening, role.error().full());
    return 1;
  }
  if (role->role == platform::InstanceRole::Secondary) {
    set_main_loop_open(false);
    return 0;
  }

  {
    std::lock_guard lock(restart_support().instanceMutex);
    restart_support().instance = &instance;
    restart_support().args = args;
  }
  desktop().login = std::make_unique<appshell::LoginItem>(platform::current_exe());
  g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
  g_unix_signal_add(SIGINT, on_stop_signal, nullptr);

  Running run;
  if (GdkDisplay* display = gdk_display_get_default()) {
    g_display_loss.instance = &instance;
    g_display_loss.run = &run;
    g_display_loss.display = gdk_display_get_name(display);
    watch_display_loss(display, on_display_lost);
  }
  if (auto setup = run_setup(port, args, run); !setup.ok()) {
    appshell::report_startup_failure("setup", appshell::kSetupOpening, setup.error().full());
    set_main_loop_open(false);
    stop_running(run);
    {
      std::lock_guard lock(restart_support().instanceMutex);
      restart_support().instance = nullptr;
    }
    return 1;
  }
  if (auto told = instance.publish_info(appshell::encode_instance_info({run.dataDir, run.port})); !told.ok())
    std::cerr << appshell::kProductName << ": " << told.error().full() << std::endl;
  gtk_main();
  set_main_loop_open(false);
  appshell::set_error_dialog(nullptr);
  stop_running(run);
  g_display_loss = {};
  if (restart_support().restartPending.load()) {
    // The next start must find the data folder and the instance lock free.
    run.dataDirLock = platform::FileLock();
    release_single_instance();
    start_program_again();
  }
  {
    std::lock_guard lock(restart_support().instanceMutex);
    restart_support().instance = nullptr;
  }
  return desktop().exitCode.load();
}

}  // namespace kv::shell
