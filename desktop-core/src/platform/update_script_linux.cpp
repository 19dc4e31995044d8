#include "platform/update_script.hpp"

#include <unistd.h>

#include "platform/process.hpp"

namespace kv::platform {

std::string replace_script() {
  return "#!/bin/sh\n"
         "PID=\"$1\"\n"
         "SRC=\"$2\"\n"
         "DST=\"$3\"\n"
         "META=\"$4\"\n"
         "while kill -0 \"$PID\" 2>/dev/null; do\n"
         "  sleep 1\n"
         "done\n"
         "if ! mv -f \"$SRC\" \"$DST\" 2>/dev/null; then\n"
         "  cp -f \"$SRC\" \"$DST\"\n"
         "  rm -f \"$SRC\" 2>/dev/null\n"
         "fi\n"
         "chmod +x \"$DST\" 2>/dev/null\n"
         "rm -f \"$META\" 2>/dev/null\n"
         "setsid \"$DST\" </dev/null >/dev/null 2>&1 &\n"
         "rm -f \"$0\"\n";
}

Status start_replace_script(const std::filesystem::path& script, int64_t pid, const std::filesystem::path& src,
                            const std::filesystem::path& dst, const std::filesystem::path& meta) {
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {script.string(), std::to_string(pid), src.string(), dst.string(), meta.string()};
  return detach_spawn(cmd);
}

int64_t current_process_id() { return static_cast<int64_t>(::getpid()); }

}  // namespace kv::platform
