// The Codex task registry: the agents' part of the live record (CodexLive in
// agents/area.hpp).
//
// These functions change a live-state draft and give the "codex.event" that announces
// the change; the caller runs them inside one change of the shared state, which publishes
// the event and then one snapshot before the lock is released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agents/area.hpp"
#include "agents/messages.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"
#include "storage/codex_task.hpp"

namespace kv::agents {

inline constexpr size_t kCodexLogLines = 40;
inline constexpr size_t kCodexLogLineScalars = 1024;

// The log line as kept: its first 1024 Unicode scalar values.
std::string cut_log_line(std::string_view line);

bool is_live_task(const server::LiveState& live, std::string_view id);

// Registers a dispatched task: the model (when named) becomes the active one, the task
// goes first in the list and its handle is kept. Gives the "queued" event.
CodexEvent insert_codex_task(server::LiveState& live, CodexTask task, server::TaskHandle handle,
                                     const std::optional<std::string>& model);

// One progress step of a live task; nothing (and no change) when the task is not live or
// not listed. A final status drops the task's handle.
std::optional<CodexEvent> apply_codex_step(server::LiveState& live, std::string_view id,
                                                   CodexTaskStatus status, std::string progress,
                                                   const std::optional<std::string>& log_line, int64_t now_ms);

struct CancelOutcome {
  CodexTask task;  // the task as cancelled
  CodexEvent event;
  server::TaskHandle handle;  // the run's handle, to be aborted once the change is kept
};

// Marks a live task cancelled and takes its handle out: 404 "Codex 任务不存在" for an
// unknown id, 409 "Codex 任务已结束" for a task that is no longer live (finished, or from
// the history).
std::variant<CancelOutcome, server::ApiError> cancel_codex_step(server::LiveState& live, std::string_view id,
                                                                int64_t now_ms);

}  // namespace kv::agents
