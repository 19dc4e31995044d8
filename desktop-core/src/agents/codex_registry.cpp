/*
 * Changes the task list and the table of run handles together: a task is live exactly while its id
 * has a handle. Inserting adds both, progress steps edit the listed task, and a final status or a
 * cancel removes the handle but leaves the task listed. Steps that arrive afterwards for the same
 * id change nothing, so late output of a run cannot overwrite "cancelled".
 */
#include "agents/codex_registry.hpp"

#include "json/unicode.hpp"

namespace kv::agents {

namespace {

CodexTask* find_task(CodexLive& live, std::string_view id) {
  for (auto& t : live.tasks)
    if (t.id == id) return &t;
  return nullptr;
}

}  // namespace

std::string cut_log_line(std::string_view line) {
  return std::string(text::take_scalars(line, kCodexLogLineScalars));
}

bool is_live_task(const server::LiveState& record, std::string_view id) {
  const CodexLive& live = record.part<CodexLive>();
  return live.taskHandles.find(std::string(id)) != live.taskHandles.end();
}

CodexEvent insert_codex_task(server::LiveState& record, CodexTask task, server::TaskHandle handle,
                                     const std::optional<std::string>& model) {
  CodexLive& live = record.edit<CodexLive>();
  if (model) live.activeModel = *model;
  // Built before the task is moved into the list, since its fields must not be read after that.
  CodexEvent ev{task.id, task.status, task.progressText, std::nullopt};
  live.taskHandles.insert_or_assign(task.id, std::move(handle));
  live.tasks.insert(live.tasks.begin(), std::move(task));
  return ev;
}

std::optional<CodexEvent> apply_codex_step(server::LiveState& record, std::string_view id,
                                                   CodexTaskStatus status, std::string progress,
                                                   const std::optional<std::string>& log_line, int64_t now_ms) {
  // Asked through the const view first, so a step for a task that is not live returns before edit
  // is called.
  if (!is_live_task(record, id)) return std::nullopt;
  CodexLive& live = record.edit<CodexLive>();
  auto handle = live.taskHandles.find(std::string(id));
  if (handle == live.taskHandles.end()) return std::nullopt;
  CodexTask* t = find_task(live, id);
  if (t == nullptr) return std::nullopt;
  t->status = status;
  t->progressText = std::move(progress);
  t->updatedAt = now_ms;
  CodexEvent ev{t->id, status, t->progressText, std::nullopt};
  if (log_line) {
    std::string cut = cut_log_line(*log_line);
    t->lastOutput = cut;
    // Leaves room for one line: with 40 held it erases 1, keeps the newest 39, and the push makes
    // 40 again. A longer list is cut to the same size.
    if (t->logs.size() >= kCodexLogLines) t->logs.erase(t->logs.begin(), t->logs.end() - (kCodexLogLines - 1));
    t->logs.push_back(cut);
    ev.logLine = std::move(cut);
  }
  // Comes last; nothing since the lookup has touched the table, so the iterator is still valid.
  if (is_final_status(status)) live.taskHandles.erase(handle);
  return ev;
}

std::variant<CancelOutcome, server::ApiError> cancel_codex_step(server::LiveState& record, std::string_view id,
                                                                int64_t now_ms) {
  CodexLive& live = record.edit<CodexLive>();
  CodexTask* t = find_task(live, id);
  if (t == nullptr) return server::ApiError{404, "Codex 任务不存在"};
  auto handle = live.taskHandles.find(std::string(id));
  if (handle == live.taskHandles.end()) return server::ApiError{409, "Codex 任务已结束"};
  // Moved out before the erase destroys the entry, because the caller needs the handle to abort
  // the run.
  server::TaskHandle taken = std::move(handle->second);
  live.taskHandles.erase(handle);
  t->status = CodexTaskStatus::cancelled;
  t->updatedAt = now_ms;
  t->progressText = "Codex 任务已取消";
  return CancelOutcome{*t, CodexEvent{t->id, CodexTaskStatus::cancelled, t->progressText, std::nullopt},
                       std::move(taken)};
}

}  // namespace kv::agents
