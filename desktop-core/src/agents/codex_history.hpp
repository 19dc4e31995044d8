// The local Codex session history read at start, and the probe for the Codex CLI.
#pragma once

#include <filesystem>
#include <vector>

#include "storage/codex_task.hpp"

namespace kv {

// Lists session logs ("rollout-*.jsonl") below `folder`, newest names first, descending
// into sub-folders while depth remains; stops taking entries once more than 24 are found.
void scan_codex_sessions(const std::filesystem::path& folder, int depth, std::vector<std::filesystem::path>& out);

// One finished history task per usable session log, in the order of the paths.
std::vector<CodexTask> read_codex_sessions(const std::vector<std::filesystem::path>& paths);

// Whether an executable "codex" is found in the folders of PATH (as "which codex" would).
bool probe_codex_cli();

}  // namespace kv
