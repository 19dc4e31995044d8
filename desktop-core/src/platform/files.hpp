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

// An exclusive lock (flock) on an open lock file, held while the object lives. The
// descriptor is not inherited by programs this process starts.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock();
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens (creating it, mode 0600) the lock file and takes its exclusive lock without
// waiting. Nothing when another open of the file, in this or another process, holds it.
Result<std::optional<FileLock>> try_lock_file(const fs::path& path);

// Whether a file name is one that atomic_replace gives its temporary files.
bool is_replace_temp_name(std::string_view name);

// Removes the regular files directly in `dir` whose names atomic_replace gives its
// temporary files: what saves cut short by a crash left behind. Nothing else is touched.
// Gives the number removed.
size_t remove_stale_replace_temps(const fs::path& dir);

// Exclusively creates `path` with `bytes` (written whole and flushed before the name
// appears); never replaces a file. False when the name exists already.
Result<bool> create_new_file(const fs::path& path, std::string_view bytes, mode_t mode = 0600);

// A write past the file-size limit (RLIMIT_FSIZE) fails with EFBIG, and one into a pipe or
// socket whose reader is gone with EPIPE, instead of ending the process with SIGXFSZ or
// SIGPIPE. Both signals are caught by a handler that does nothing rather than set to
// "ignore": exec resets a caught signal to its default but keeps an ignored one ignored, so
// every program started from this one, by this layer or by a library (GLib, WebKit), begins
// with the default action for them.
void ignore_write_signals();

// Test support: while set, atomic_replace fails at its rename step.
void set_fail_renames_for_testing(bool fail);

}  // namespace kv::platform
