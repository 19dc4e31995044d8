// What the program says about itself on the command line: --help and --version, and the
// usage line of the status-line capture mode.
#pragma once

#include <string>

namespace kv::app {

// "Korvane Panel 0.2.8".
std::string version_line();

// The whole usage: the modes and the settings read from the environment.
std::string usage_text();

// The status-line capture mode's own line, said when its CAPTURE argument is missing.
std::string statusline_tee_usage();

}  // namespace kv::app
