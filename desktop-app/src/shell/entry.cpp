// The entry the program looks up after it opened the shell library.
#include <cstdint>

#include "shell/shell.hpp"

extern "C" __attribute__((visibility("default"))) int korvane_shell_main(int argc, char** argv, uint16_t port) {
  return kv::shell::run_shell(argc, argv, port);
}
