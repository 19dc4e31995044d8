// The local Codex session history read at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/codex_task.hpp"

namespace kv::agents {

inline constexpr size_t kHistoryFirstLineBytes = 65536;
inline constexpr size_t kHistoryTailBytes = 131072;

// The Codex home folder: $CODEX_HOME as given, else $HOME/.codex; nothing without both.
std::optional<std::filesystem::path> codex_home_from_env();

// Lists session logs ("rollout-*.jsonl") below `folder`, names in descending byte order,
// descending into folders while `depth` remains (symbolic links are neither followed nor
// collected); stops taking entries once more than 24 paths are held.
void scan_codex_sessions(const std::filesystem::path& folder, uint8_t depth, std::vector<std::filesystem::path>& out);

// The finished task of one session log: its first line names the session, the newest
// lifecycle event in its last 128 KiB says how it ended. Nothing for a log that is
// unreadable, malformed or still running.
std::optional<CodexTask> read_codex_session(const std::filesystem::path& path);

// The newest lifecycle event ("task_started", "task_complete", "turn_aborted" with a
// valid timestamp) in a block taken from the end of a log: its status and time in ms.
std::optional<std::pair<CodexTaskStatus, int64_t>> last_session_event(std::string_view tail);

// One history task per usable session log, in the order of the paths.
std::vector<CodexTask> read_codex_sessions(const std::vector<std::filesystem::path>& paths);

}  // namespace kv::agents

namespace kv {
using agents::read_codex_sessions;
using agents::scan_codex_sessions;
}  // namespace kv
