// The script that replaces the program file after the program has ended: it waits while
// the old process lives, moves the staged file over the program (copying when the move
// fails), starts the new program and deletes itself. Arguments: PID SRC DST META.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kv::platform {

// The Windows build's "apply-update.cmd": 20 lines, each ending in CR LF.
std::string windows_replace_script();

// This platform's script and its file name in the staged folder.
inline constexpr std::string_view kReplaceScriptName = "apply-update.sh";
std::string replace_script();

// Starts the script detached (its own process group, output discarded) with the four
// arguments, without waiting for it.
Status start_replace_script(const std::filesystem::path& script, int64_t pid, const std::filesystem::path& src,
                            const std::filesystem::path& dst, const std::filesystem::path& meta);

// The id of this process.
int64_t current_process_id();

}  // namespace kv::platform
