// The coding agents' own state and views.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/locked.hpp"
#include "json/value.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"
#include "storage/codex_task.hpp"

namespace kv::server {
class SourceViews;
}

namespace kv::agents {

struct AgentsArea {
  // The agents' overview as the "agents" data source shows it (nothing until read).
  Locked<std::optional<json::Value>> overview;
  // The home folder the agents' settings are read from.
  std::filesystem::path homeDir;
  bool codexAvailable = false;
};

inline AgentsArea& agents_area(const server::AppState& state) { return state.area<AgentsArea>(); }

// "agents" and "codex".
void register_source_views(server::SourceViews& views);

// Starts a prompt as a new Codex task (the deck's "codex_macro" slots and the glasses'
// "codex.dispatch"): nothing when it started, else the refusal. Until the Codex bridge
// is built a prompt that is empty after trimming answers 400 "Codex 提示词不能为空" and any
// other 503 "未找到 Codex CLI".
std::optional<server::ApiError> dispatch_codex_task(const std::shared_ptr<server::AppState>& state,
                                                    const std::string& prompt, const std::optional<std::string>& cwd,
                                                    CodexTaskSource source);

// Cancels a task of the live task list: 404 "Codex 任务不存在", 409 "Codex 任务已结束", or
// nothing (the task is marked cancelled, "codex.event" and one snapshot go out).
std::optional<server::ApiError> cancel_codex_task(server::AppState& state, const std::string& taskId);

}  // namespace kv::agents
