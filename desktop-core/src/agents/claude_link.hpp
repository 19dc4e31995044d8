// The link between Claude Code's status line and this program: connect installs the tee
// script as Claude Code's status-line command and remembers what was configured before;
// disconnect puts the settings back. Both are blocking file work; the server runs them
// one at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kv::agents {

struct ClaudePaths {
  std::filesystem::path settings;     // home/.claude/settings.json
  std::filesystem::path tee_script;   // data/bin/claude-statusline-tee.sh
  std::filesystem::path link_record;  // data/agents/claude-statusline-original.json
  std::filesystem::path capture;      // data/agents/claude-statusline.json
  std::filesystem::path backups;      // data/backups (folder)
};

ClaudePaths claude_paths(const std::filesystem::path& home, const std::filesystem::path& data_dir);

struct ClaudeLinkOptions {
  // The program whose capture mode the tee script runs (this program when empty).
  std::filesystem::path program;
  // Milliseconds since the epoch for the backup names (the wall clock when empty).
  std::function<int64_t()> clock;
};

Status connect_claude_statusline(const std::filesystem::path& home, const std::filesystem::path& data_dir,
                                 const ClaudeLinkOptions& options = {});
Status disconnect_claude_statusline(const std::filesystem::path& home, const std::filesystem::path& data_dir,
                                    const ClaudeLinkOptions& options = {});
// One of the two, by the flag.
Status claude_statusline_task(bool connect, const std::filesystem::path& home,
                              const std::filesystem::path& data_dir, const ClaudeLinkOptions& options = {});

// Whether a status-line command runs the tee script at `tee_script`: the command connect
// writes (tee_script_command), the path in double quotes (earlier versions) or bare.
bool is_tee_script_command(std::string_view command, const std::filesystem::path& tee_script);

// Lowercase hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace kv::agents
