// The pieces of one Codex dispatch and run: the request, the new task, the command line
// of the CLI, the lines of its output, the progress text of each JSON event line and the
// step that ends the task. The run that strings them together lives with the server's
// runtime; everything here is synchronous and touches no shared state.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/area.hpp"
#include "base/result.hpp"
#include "platform/process.hpp"
#include "server/api_error.hpp"
#include "storage/codex_task.hpp"

namespace kv::agents {

// What a run needs of its request: the prompt untrimmed, `cwd` and `model` as given.
struct CodexRunRequest {
  std::string task_id;
  std::string prompt;
  std::optional<std::string> cwd;
  std::optional<std::string> model;
};

// One progress step of a run.
struct CodexStep {
  CodexTaskStatus status = CodexTaskStatus::running;
  std::string progress;
  std::optional<std::string> log_line;
  friend bool operator==(const CodexStep&, const CodexStep&) = default;
};

inline constexpr size_t kCodexTitleScalars = 48;

// Checks the request and builds its "queued" task: 400 "Codex 提示词不能为空" for a blank
// prompt (checked first), 503 "未找到 Codex CLI" while the CLI is not available.
// `cwd_display` is shown when the request names no folder.
std::variant<CodexTask, server::ApiError> new_codex_task(const CodexDispatch& d, bool available, std::string id,
                                                   int64_t started_ms, int64_t updated_ms,
                                                   const std::string& cwd_display);
// The same with a random id, the clock and this process's current folder.
std::variant<CodexTask, server::ApiError> new_codex_task(const CodexDispatch& d, bool available);

CodexRunRequest codex_run_request(const CodexTask& task, const CodexDispatch& d);

// This process's current folder as display text ("" when it cannot be read).
std::string current_dir_display();

// The CLI's argument list: "exec", "--json", "--skip-git-repo-check", then "--cd" and
// the folder, "--model" and the model when given, then "--" and the prompt.
std::vector<std::string> codex_args(const CodexRunRequest& r);
// The command of one run: "codex" found on PATH, standard input from the null device,
// both output streams piped.
platform::Command codex_command(const CodexRunRequest& r);

// The progress text for one line of the CLI's standard output.
std::string codex_event_progress(std::string_view line);

// The steps of a run, in the order they can happen.
CodexStep codex_started_step();
CodexStep codex_start_failed_step(const Error& e);
CodexStep codex_stdout_step(std::string_view line);
CodexStep codex_stderr_step(std::string_view line);
CodexStep codex_wait_failed_step(const Error& e);
CodexStep codex_exit_step(const platform::ExitStatus& s);
// "exit code: 2"; a code with its top bit set as "0x" and its 32-bit pattern in hex.
std::string codex_exit_code_text(int32_t code);

// The four steps that a simulated run plays, 50 ms apart.
const std::array<CodexStep, 4>& codex_mock_steps();

// Cuts a stream of output into lines: a line ends at "\n", which is removed with one
// "\r" before it; an empty line is a line; text after the last "\n" is a last line.
// A line that is not valid UTF-8 ends the stream: it and everything after it is dropped.
class LineSplitter {
 public:
  // The lines completed by this chunk.
  std::vector<std::string> push(std::string_view chunk);
  // The end of the stream: the unterminated last line, if any.
  std::optional<std::string> finish();
  // Whether a line was refused; the stream counts as closed from then on.
  bool broken() const { return broken_; }

 private:
  std::optional<std::string> take(std::string line);
  std::string pending_;
  bool broken_ = false;
  bool finished_ = false;
};

}  // namespace kv::agents
