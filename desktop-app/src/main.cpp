// Korvane Panel: the program's entry. Without a display, or with --headless, it runs the
// local server alone.
#include <cstdlib>
#include <cstring>
#include <string>

#include "appshell/startup_log.hpp"
#include "headless.hpp"
#include "platform/env.hpp"
#ifdef KORVANE_HAVE_SHELL
#include "shell/shell.hpp"
#endif

namespace {

bool has_display() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (!kv::platform::env_or(var, "").empty()) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // An uncaught exception on any thread leaves a "panic" record and its dialog.
  kv::appshell::install_panic_hook();
  bool headless = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--headless") == 0) headless = true;
  const uint16_t port = kv::app::port_from_env();
#ifdef KORVANE_HAVE_SHELL
  if (!headless && has_display()) return kv::shell::run_shell(argc, argv, port);
#endif

  std::string reason;
  if (headless) reason = "--headless";
  else if (!has_display()) reason = "未检测到图形显示环境";
  else reason = "此版本不含桌面窗口";
  return kv::app::run_headless(port, reason);
}
