// The Codex bridge on the shared state: dispatch of a prompt as a task, the run that
// follows the CLI (or plays the simulated script), its progress steps and cancellation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "agents/codex_run.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"
#include "storage/codex_task.hpp"

namespace kv::agents {

// One progress step of a live task: its "codex.event" and then one snapshot. False (and
// nothing sent) when the task is not live.
bool update_codex_task(server::AppState& state, const std::string& id, CodexTaskStatus status,
                       std::string progress, const std::optional<std::string>& log_line);

// Cancels a live task and stops its run; gives the task as cancelled, or 404 "Codex 任务不存在"
// / 409 "Codex 任务已结束".
std::variant<CodexTask, server::ApiError> cancel_codex_task(server::AppState& state, const std::string& id);

}  // namespace kv::agents
