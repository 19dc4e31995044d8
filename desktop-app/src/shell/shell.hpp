// The desktop shell: the GTK main window with the web UI, the tray, the dialogs and the
// hooks through which the server acts on the desktop. Only built with KORVANE_SHELL.
#pragma once

#include <cstdint>

namespace kv::shell {

// Runs the program as a desktop application until the tray's quit item, a start-up
// failure or SIGTERM/SIGINT; returns the process exit code. A second start hands its
// command line to the running instance and returns 0.
int run_shell(int argc, char** argv, uint16_t port);

}  // namespace kv::shell
