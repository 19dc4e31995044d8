// File-system services of the platform: folders, atomic replacement of whole files,
// known folders and the program's own path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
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

// Takes from an existing folder's permissions every bit that `mode` lacks (0700: all of
// the group's and the others'). Only a real folder of that name is changed: a symbolic
// link (and what it points to) is left alone, and a missing folder is no error.
Status restrict_dir_mode(const fs::path& dir, mode_t mode);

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
// Absolute path of the running program; empty when it cannot be learned.
fs::path current_exe();
// Absolute path of the running program, or the system's text of why it cannot be learned.
Result<fs::path> program_path();

// The platform's handle of an open file (a file descriptor here).
using FileHandle = int;

// Size and modification time of a file-system entry.
struct FileStamp {
  bool regular = false;  // a regular file (not a folder, device, socket…)
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;  // 0..999999999
};

// The entry at `path`, links followed; nothing when it does not exist or cannot be
// examined (a name holding a NUL byte among them).
std::optional<FileStamp> stamp_of(const fs::path& path);

// Whether this process may run the file at `path` (links followed).
bool is_executable(const fs::path& path);

// A file opened for reading only, closed when the object goes. Reads at an offset do not
// move a shared position, so several readers may use one open file.
class ReadOnlyFile {
 public:
  enum class Failure {
    None,
    Missing,  // not there, a path part is no folder, or not allowed to be read
    Failed,   // any other failure; `error` holds the errno value
  };
  struct Opened;

  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  FileHandle fd() const { return fd_; }
  // The open file's size and time; the system's text when they cannot be read.
  Result<FileStamp> stamp() const;
  // Where the open file really lies (links resolved), whatever name opened it.
  std::optional<fs::path> real_path() const;
  // Up to `length` bytes from `offset`: fewer at the end of the file or on a read error.
  std::string read_at(uint64_t offset, size_t length) const;

 private:
  friend Opened open_read_only(const fs::path& path);
  explicit ReadOnlyFile(FileHandle fd) : fd_(fd) {}
  FileHandle fd_;
};

struct ReadOnlyFile::Opened {
  std::shared_ptr<ReadOnlyFile> file;  // set when opened
  Failure failure = Failure::None;
  int error = 0;
};

// Opens the file for reading (never inherited by child processes). A name holding a NUL
// byte fails with EINVAL.
ReadOnlyFile::Opened open_read_only(const fs::path& path);

// Up to `length` bytes of the open file from `offset` (see ReadOnlyFile::read_at).
std::string read_at(FileHandle fd, uint64_t offset, size_t length);

// Appends `bytes` to the file, creating it with mode 0600; never through a symbolic link
// in the last part of the path. An error (the system's text) only when the file cannot be
// opened: a failed write leaves what was written.
Status append_to_private_file(const fs::path& path, std::string_view bytes);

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

// A new file written piece by piece as its bytes arrive (a download), closed when the
// object goes. Created exclusively, mode 0600, never through a symbolic link.
class NewFile {
 public:
  // The system's text when the file cannot be created (also when the name exists).
  static Result<std::unique_ptr<NewFile>> create(const fs::path& path);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  // Appends all of `bytes`; the system's text on a failure.
  Status write(std::string_view bytes);

 private:
  explicit NewFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Flushes a file written earlier to the disk (the system's text on a failure).
Status sync_file(const fs::path& path);

// Removes one entry: a file, a symbolic link (never what it points to) or an empty folder.
// A missing entry is no error; a failure names the path: "无法删除 <path>: <the system's
// text>".
Status remove_path(const fs::path& path);

// Removes a folder with all it holds (links inside are removed, never followed), or one
// file. A missing path is no error; a failure names the path as remove_path's does.
Status remove_tree(const fs::path& path);

// Renames `from` to `to` in one step (both in one file system): a file at `to` is
// replaced, and so is an empty folder. A failure is the system's text alone, without
// its number ("No such file or directory"): the callers say what the step was for.
Status rename_path(const fs::path& from, const fs::path& to);

}  // namespace kv::platform
