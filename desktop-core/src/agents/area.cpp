#include "agents/area.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "json/unicode.hpp"
#include "server/messages.hpp"
#include "server/source_views.hpp"

namespace kv::agents {

using server::ApiError;

std::optional<ApiError> dispatch_codex_task(const std::shared_ptr<server::AppState>&, const std::string& prompt,
                                            const std::optional<std::string>&, CodexTaskSource) {
  // No bridge yet: the checks it makes before a run starts, and no run can start.
  if (text::trim(text::lossy_utf8(prompt)).empty()) return ApiError{400, "Codex 提示词不能为空"};
  return ApiError{503, "未找到 Codex CLI"};
}

std::optional<ApiError> cancel_codex_task(server::AppState& state, const std::string& taskId) {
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

void register_source_views(server::SourceViews& views) {
  views.add("codex",
            [](server::AppState&, const server::SourceQuery& q) { return json::to_value(q.snapshot.codex); });
  views.add("agents", [](server::AppState& state, const server::SourceQuery&) {
    return agents_area(state).overview.get().value_or(json::Value());
  });
}

}  // namespace kv::agents
