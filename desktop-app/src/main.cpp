// Korvane Panel: the program's entry. Without a display, or with --headless, it runs the
// local server alone.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "agents/statusline_capture.hpp"
#include "headless.hpp"
#include "shell/startup_log.hpp"
#ifdef KORVANE_HAVE_SHELL
#include "shell/shell.hpp"
#endif

namespace {

bool has_display() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Claude Code's status line runs the program as "--statusline-tee CAPTURE [PREVIOUS]":
  // no lock, no window, no server; only the capture and the pass-through.
  if (argc >= 3 && std::strcmp(argv[1], "--statusline-tee") == 0) {
    std::optional<std::string> previous;
    if (argc >= 4) previous = argv[3];
    return kv::agents::run_statusline_tee(argv[2], previous, std::cin, std::cout);
  }
  // An uncaught exception on any thread leaves a "panic" record and its dialog.
  kv::shell::install_panic_hook();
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
