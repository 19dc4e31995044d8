// Child processes: start a program with an argument vector (never through a shell), read
// its output, wait for it under a time limit and end it together with everything it
// started. Also the desktop's opener for URLs and files, and the program search.
//
// Every child gets an empty standard input, runs in a process group of its own, inherits
// no descriptor of this process besides its three standard streams, and starts with the
// default signal dispositions and an empty signal mask.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace kv::platform {

namespace fs = std::filesystem;

enum class OutputMode {
  Pipe,     // readable by this process
  Discard,  // sent to the null device
};

struct Command {
  // A path, or a bare name looked up like find_in_path does (this process's PATH).
  std::string program;
  // The arguments after the program name; each is handed over as it is.
  std::vector<std::string> args;
  // Working folder of the child; this process's own when absent.
  std::optional<fs::path> cwd;
  // Variables set on top of this process's environment (a name given here replaces the
  // inherited value).
  std::vector<std::pair<std::string, std::string>> extra_env;
  OutputMode stdout_mode = OutputMode::Pipe;
  OutputMode stderr_mode = OutputMode::Pipe;
};

// How a child ended.
using ProcessSpec = Command;

struct ExitStatus {
  bool exited = false;  // true: ended by itself with `code`; false: ended by `signal`
  int code = 0;
  int signal = 0;
  bool success() const { return exited && code == 0; }
};

// The platform's handle of one end of a pipe (a file descriptor here), for callers that
// read a child's output from an event loop.
using PipeHandle = int;
inline constexpr PipeHandle kNoPipe = -1;

// One started child. Destroying it before the child was waited for kills the child's
// whole process group and reaps it, so an abandoned run never lingers.
class ChildProcess {
 public:
  static Result<ChildProcess> spawn(const Command& cmd);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  int64_t pid() const;

  // Blocking reads of the child's output: the number of bytes read, 0 at the end of the
  // stream. An error when the stream is not piped or was taken.
  Result<size_t> read_stdout(std::span<char> buf);
  Result<size_t> read_stderr(std::span<char> buf);
  // Hands the read end of a pipe over to the caller, who closes it (kNoPipe when the
  // stream is not piped or was taken already).
  PipeHandle take_stdout();
  PipeHandle take_stderr();

  // Ends the child and every process of its group at once. Safe from any thread, also
  // while another thread waits; does nothing once the child has been reaped.
  void kill_group();
  // Waits for the child to end and reaps it.
  Result<ExitStatus> wait();
  // The status when the child has ended (and reaps it), nothing while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Whether the child has ended, without reaping it (so that its group can still be
  // signalled safely).
  Result<bool> has_exited();
  // A new descriptor that becomes readable when the child ends (the caller closes it);
  // kNoPipe where the system has none.
  PipeHandle exit_handle();

  struct State;

 private:
  explicit ChildProcess(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

struct RunLimits {
  // Covers starting, running and draining the output together.
  std::chrono::milliseconds timeout{10000};
  // Bytes kept of each piped stream; the rest is read and dropped.
  size_t max_output_bytes = 512;
};

struct RunOutcome {
  bool timed_out = false;  // the limit passed; the group was killed and `status` is empty
  std::optional<ExitStatus> status;
  std::string out;  // the first max_output_bytes bytes of standard output
  std::string err;  // the first max_output_bytes bytes of standard error
};

// Starts the program, reads both piped streams to their end at the same time while the
// child runs, and waits for its exit. The run is complete when the child has exited and
// both streams have ended; if that takes longer than the limit, the child's whole group
// is killed with SIGKILL and the outcome reports timed_out. Errors are failures to start
// the program or to wait or read. Blocking.
Result<RunOutcome> run_process(const Command& cmd, const RunLimits& limits = {});

// One read of up to buf.size() bytes from a pipe: the count, 0 at the end of the stream.
Result<size_t> read_pipe(PipeHandle fd, std::span<char> buf);

// Starts a program and lets it run on its own: its input and output are the null device
// and nothing of this process (no thread, no descriptor) stays tied to it. It is started
// through a short-lived intermediate child, so that it is never this process's child and
// is reaped by the system when it ends. An error when it cannot be started.
Status detach_spawn(const Command& cmd);

// Opens a URL or a file with the desktop's preferred application ("xdg-open" with the
// target as its single argument), without waiting for it.
Status open_with_desktop(const std::string& target);

// The program file that starting `name` would run: a name containing "/" is taken as a
// path; a bare name is looked up in the folders of PATH in order (an empty entry means
// the current folder). Only executable regular files count.
std::optional<fs::path> find_in_path(const std::string& name);
// The same with a given search path ("/usr/local/bin:/usr/bin").
std::optional<fs::path> find_in_path(const std::string& name, const std::string& path_list);
// The search path find_in_path uses: PATH, else the system's default.
std::string program_search_path();

}  // namespace kv::platform
