// File-system services of the platform: folders, atomic replacement of whole files,
// known folders and the program's own path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kv::platform {

namespace fs = std::filesystem;

// "No such file or directory (os error 2)": the system's text for an errno value.
std::string os_error_text(int err);

// Creates the folder and every missing ancestor; folders created here get `mode`.
Status create_dirs(const fs::path& dir, mode_t mode = 0700);

struct ReplaceOptions {
  mode_t file_mode = 0600;
  // Give up with "too many temporary files exist" after this many taken names.
  uint32_t max_attempts = 65536;
  // Prefix of the message of a failed rename (empty: the system's text alone).
  std::string rename_error_prefix;
};

// Replaces the file at `path` with `bytes` so that readers see either the old or the new
// complete file: a temporary ".tmp" plus six random letters or digits is created
// exclusively in the same folder, written, flushed to disk, renamed over the path, and
// the folder itself is flushed. On any failure the temporary file is removed and the
// old file is left as it was. The folder must exist.
Status atomic_replace(const fs::path& path, std::string_view bytes, const ReplaceOptions& opts = {});

enum class ReadStatus { Ok, NotFound, Failed };
struct ReadFileResult {
  ReadStatus status = ReadStatus::Failed;
  std::string bytes;
  std::string error;  // the system's text when Failed
  // Whether the file itself was opened: a Failed result with this set failed while reading.
  bool opened = false;
};
// Reads a whole file; `max_bytes` bounds what is accepted (larger files fail).
ReadFileResult read_file(const fs::path& path, size_t max_bytes = SIZE_MAX);

// The user's roaming application-data folder: $XDG_CONFIG_HOME when set and absolute,
// else $HOME/.config; nothing when neither is known.
std::optional<fs::path> roaming_app_data();
// The user's home folder ($HOME, else the password database).
std::optional<fs::path> home_dir();
// The folder for temporary files ($TMPDIR, else /tmp).
fs::path temp_dir();
// Absolute path of the running program.
fs::path current_exe();

// Test support: while set, atomic_replace fails at its rename step.
void set_fail_renames_for_testing(bool fail);

}  // namespace kv::platform
