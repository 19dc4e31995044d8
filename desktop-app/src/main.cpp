// Korvane Panel: the program's entry. Without a display, or with --headless, it runs the
// local server alone.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "agents/statusline_capture.hpp"
#include "appshell/startup_log.hpp"
#include "command_line.hpp"
#include "headless.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/shared_library.hpp"

namespace {

using ShellMain = int (*)(int, char**, uint16_t);

// The desktop shell's entry: the library next to the program (a build folder), else the
// installed one under <libdir>/korvane-panel. Null, with the loader's word in `why`, when
// neither loads.
ShellMain load_shell(std::string& why) {
#ifdef KORVANE_HAVE_SHELL
  const std::filesystem::path dir = kv::platform::current_exe().parent_path();
  for (const auto& path : {dir / "libkorvane-shell.so", dir / ".." / KORVANE_SHELL_LIBDIR / "libkorvane-shell.so"}) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    auto lib = kv::platform::SharedLibrary::open(path);
    if (!lib.ok()) {
      why = lib.error().full();
      return nullptr;
    }
    if (void* entry = (*lib)->symbol("korvane_shell_main")) return reinterpret_cast<ShellMain>(entry);
    why = path.string() + ": korvane_shell_main missing";
    return nullptr;
  }
  why = "libkorvane-shell.so not found";
#else
  (void)why;
#endif
  return nullptr;
}

bool has_display() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (!kv::platform::env_or(var, "").empty()) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Claude Code's status line runs the program as "--statusline-tee CAPTURE [PREVIOUS]":
  // no lock, no window, no server; only the capture and the pass-through.
  if (argc >= 2 && std::strcmp(argv[1], "--statusline-tee") == 0) {
    if (argc < 3) {
      std::cerr << kv::app::statusline_tee_usage() << std::endl;
      return 2;
    }
    std::optional<std::string> previous;
    if (argc >= 4) previous = argv[3];
    return kv::agents::run_statusline_tee(argv[2], previous, std::cin, std::cout);
  }
  // Questions about the program itself start nothing and touch no data folder.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << kv::app::usage_text() << std::flush;
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::cout << kv::app::version_line() << std::endl;
      return 0;
    }
  }
  // An uncaught exception on any thread leaves a "panic" record and its dialog.
  kv::appshell::install_panic_hook();
  bool headless = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--headless") == 0) headless = true;
  const uint16_t port = kv::app::port_from_env();
  if (!headless && has_display()) {
    std::string why;
    if (ShellMain shell = load_shell(why)) return shell(argc, argv, port);
    if (!why.empty()) std::cerr << "Korvane: " << why << std::endl;
  }

  std::string reason;
  if (headless) reason = "--headless";
  else if (!has_display()) reason = "未检测到图形显示环境";
  else reason = "此版本不含桌面窗口";
  return kv::app::run_headless(port, reason);
}
