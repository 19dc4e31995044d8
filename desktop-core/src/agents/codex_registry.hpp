// The Codex task registry: every task of this server's life (newest first), the sending
// ends of the live tasks' cancellation signals and the active model.
//
// The class holds no lock of its own: it lives in the server state under the state lock,
// and each change returns the "codex.event" payload that the caller publishes, followed
// by a snapshot, before it releases that lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/cancel_signal.hpp"
#include "agents/codex_task.hpp"

namespace kv::agents {

// A refused request: the message shown to the user and the HTTP status it answers with.
struct CodexError {
  int status = 400;
  std::string message;
  friend bool operator==(const CodexError&, const CodexError&) = default;
};

inline constexpr size_t kCodexLogLines = 40;
inline constexpr size_t kCodexLogLineScalars = 1024;

struct CancelOutcome {
  CodexTask task;  // the task as cancelled
  CodexEvent event;
};

class CodexRegistry {
 public:
  CodexRegistry() = default;
  CodexRegistry(std::vector<CodexTask> history, std::string model)
      : tasks_(std::move(history)), model_(std::move(model)) {}

  const std::vector<CodexTask>& tasks() const { return tasks_; }
  const std::string& active_model() const { return model_; }
  // A task is live while its cancellation signal is held here.
  bool is_live(std::string_view id) const;
  const CodexTask* find(std::string_view id) const;

  // Registers a dispatched task: the model (when named) becomes the active one, the task
  // goes first in the list and its signal is kept. Gives the "queued" event.
  CodexEvent insert(CodexTask task, CancelSender cancel, const std::optional<std::string>& model);

  // One progress step of a live task. Nothing (and no change) when the task is not live.
  // A final status drops the task's signal, which the run then sees closed.
  std::optional<CodexEvent> update(std::string_view id, CodexTaskStatus status, std::string progress,
                                   const std::optional<std::string>& log_line, int64_t now_ms);

  // Cancels a live task and fires its signal: 404 for an unknown id, 409 for a task that
  // is no longer live (finished, or from the history).
  std::variant<CancelOutcome, CodexError> cancel(std::string_view id, int64_t now_ms);

 private:
  CodexTask* find_mut(std::string_view id);

  std::vector<CodexTask> tasks_;
  std::map<std::string, CancelSender, std::less<>> cancels_;
  std::string model_;
};

// The log line as kept: its first 1024 Unicode scalar values.
std::string cut_log_line(std::string_view line);

}  // namespace kv::agents
