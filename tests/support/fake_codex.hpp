// A stand-in for the Codex CLI: a small shell script named "codex" in a folder of its
// own that records its arguments, prints JSON event lines on standard output and a
// diagnostic on standard error, optionally sleeps (in a child process, so that killing
// its process group is seen), and exits with a chosen code. PathPrepend puts the folder
// first on PATH for the life of the object.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kvtest {

struct FakeCodexOptions {
  // Lines printed on standard output, in order (the default: a whole turn).
  std::vector<std::string> events = default_events();
  // Lines printed on standard error after the events.
  std::vector<std::string> diagnostics = {"fake codex: diagnostic"};
  // Seconds to sleep after printing (0: none).
  double sleep_secs = 0;
  int exit_code = 0;

  static std::vector<std::string> default_events();
};

class FakeCodex {
 public:
  explicit FakeCodex(FakeCodexOptions options = {});
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path program() const { return dir_.path() / "codex"; }
  // The arguments of the last run (empty before one).
  std::vector<std::string> args() const;
  // Process ids of the last run: the script's own and its sleeping child's.
  std::optional<int> pid() const;
  std::optional<int> child_pid() const;

 private:
  TempDir dir_;
};

class PathPrepend {
 public:
  explicit PathPrepend(const std::filesystem::path& dir);
  ~PathPrepend();
  PathPrepend(const PathPrepend&) = delete;
  PathPrepend& operator=(const PathPrepend&) = delete;

 private:
  std::optional<std::string> old_;
};

// Whether a process with this id still exists (a zombie counts as gone).
bool process_alive(int pid);

}  // namespace kvtest
