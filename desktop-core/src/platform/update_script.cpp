// The Windows build's replacement script, kept as plain text that any build can produce.
#include "platform/update_script.hpp"

namespace kv::platform {

std::string windows_replace_script() {
  static constexpr std::string_view lines[] = {
      "@echo off",
      "setlocal",
      "set \"PID=%~1\"",
      "set \"SRC=%~2\"",
      "set \"DST=%~3\"",
      "set \"META=%~4\"",
      ":waitloop",
      "tasklist /FI \"PID eq %PID%\" 2>NUL | findstr /R \"\\<%PID%\\>\" >NUL",
      "if not errorlevel 1 (",
      "  timeout /t 1 /nobreak >NUL",
      "  goto waitloop",
      ")",
      "move /Y \"%SRC%\" \"%DST%\" >NUL 2>&1",
      "if errorlevel 1 (",
      "  copy /Y \"%SRC%\" \"%DST%\" >NUL",
      "  del /F /Q \"%SRC%\" >NUL 2>&1",
      ")",
      "del /F /Q \"%META%\" >NUL 2>&1",
      "start \"\" \"%DST%\"",
      "del \"%~f0\"",
  };
  std::string out;
  for (auto line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

}  // namespace kv::platform
