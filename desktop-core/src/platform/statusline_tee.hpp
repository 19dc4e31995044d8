// The status-line tee script that Claude Code runs: it saves the quota part of Claude
// Code's status JSON into a capture file and hands the same input on to the command
// that was configured before.
//
// The Windows build installs a command file that runs PowerShell with the script below
// as its -EncodedCommand; this build installs a two-line POSIX shell script that runs the
// program's own capture mode ("--statusline-tee CAPTURE [PREVIOUS]").
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kv::platform {

namespace fs = std::filesystem;

// ---- the Windows command file (pure text builders) -----------------------------------------

// The text with every single quote doubled (PowerShell's single-quoted literal).
std::string escape_single_quotes(std::string_view s);
// The PowerShell script, every line ending in CR LF.
std::string windows_tee_powershell(std::string_view capture_path, const std::optional<std::string>& previous);
// UTF-8 text as UTF-16 little-endian bytes (no byte-order mark) in padded standard Base64.
std::string utf16le_base64(std::string_view utf8);
// "claude-statusline-tee.cmd": three CR LF lines, the last running the encoded script.
std::string windows_tee_command_file(std::string_view capture_path, const std::optional<std::string>& previous);

// ---- this platform's script ----------------------------------------------------------------

// "claude-statusline-tee.sh"
std::string_view tee_script_file_name();
// The text in single quotes for a POSIX shell, each ' written as '\''.
std::string shell_single_quote(std::string_view s);
// "#!/bin/sh" and one line that executes `program --statusline-tee CAPTURE [PREVIOUS]`.
std::string tee_script_text(const fs::path& program, const fs::path& capture_path,
                            const std::optional<std::string>& previous);
// The status-line command that runs the script: its path as one word for `sh -c`, single-
// quoted (each ' written as '\''), so that nothing in the path ($(…), `…`, ", \, a line
// break) is run as shell. (Earlier versions wrote the path in double quotes.)
std::string tee_script_command(const fs::path& script);
// The word that a text of single-quoted pieces joined by \' stands for (what
// shell_single_quote gives), or nothing for any other text.
std::optional<std::string> shell_single_unquote(std::string_view text);
// Writes the script (parent folders created, replaced in one step) with mode 0700.
Status install_tee_script(const fs::path& path, std::string_view text);

// ---- the pass-through ----------------------------------------------------------------------

// Runs `/bin/sh -c command` with `input` on its standard input and its standard output
// handed to `on_output` as it arrives; its standard error is this process's. Gives the
// exit code (128 + the signal number for a child ended by a signal).
Result<int> run_shell_filter(const std::string& command, std::string_view input,
                             const std::function<void(std::string_view)>& on_output);

}  // namespace kv::platform
