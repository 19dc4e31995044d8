#include "link/area_calls.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "json/unicode.hpp"
#include "server/messages.hpp"
#include "server/lan_address.hpp"

namespace kv::link {

using server::ApiError;
using server::AppState;

std::optional<ApiError> dispatch_codex_from_glasses(const std::shared_ptr<AppState>& state, const std::string& prompt,
                                                    const std::optional<std::string>&) {
  // Stand-in: the checks the bridge makes before it starts a run; no run can start in this build.
  if (text::trim(prompt).empty()) return ApiError{400, "Codex 提示词不能为空"};
  (void)state;
  return ApiError{503, "未找到 Codex CLI"};
}

std::optional<ApiError> cancel_codex_from_glasses(AppState& state, const std::string& taskId) {
  // Stand-in for the bridge's cancel over the task list of the live state.
  return server::error_of(state.change<std::monostate>({}, [&](server::LiveState& live) -> server::Done {
    auto it = std::find_if(live.tasks.begin(), live.tasks.end(), [&](const CodexTask& t) { return t.id == taskId; });
    if (it == live.tasks.end()) return ApiError{404, "Codex 任务不存在"};
    if (it->status == CodexTaskStatus::done || it->status == CodexTaskStatus::failed ||
        it->status == CodexTaskStatus::cancelled)
      return ApiError{409, "Codex 任务已结束"};
    if (auto h = live.taskHandles.find(taskId); h != live.taskHandles.end()) h->second.abort();
    it->status = CodexTaskStatus::cancelled;
    it->progressText = "Codex 任务已取消";
    it->updatedAt = now_ms();
    state.broadcast->send(server::make_out_message(
        server::CodexEvent{it->id, it->status, it->progressText, std::nullopt}));
    return std::monostate{};
  }));
}

}  // namespace kv::link
