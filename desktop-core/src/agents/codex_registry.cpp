#include "agents/codex_registry.hpp"

#include "json/unicode.hpp"

namespace kv::agents {

std::string cut_log_line(std::string_view line) {
  return std::string(text::take_scalars(line, kCodexLogLineScalars));
}

bool CodexRegistry::is_live(std::string_view id) const { return cancels_.find(id) != cancels_.end(); }

const CodexTask* CodexRegistry::find(std::string_view id) const {
  for (const auto& t : tasks_)
    if (t.id == id) return &t;
  return nullptr;
}

CodexTask* CodexRegistry::find_mut(std::string_view id) {
  for (auto& t : tasks_)
    if (t.id == id) return &t;
  return nullptr;
}

CodexEvent CodexRegistry::insert(CodexTask task, CancelSender cancel, const std::optional<std::string>& model) {
  if (model) model_ = *model;
  CodexEvent ev{task.id, task.status, task.progressText, std::nullopt};
  cancels_.insert_or_assign(task.id, std::move(cancel));
  tasks_.insert(tasks_.begin(), std::move(task));
  return ev;
}

std::optional<CodexEvent> CodexRegistry::update(std::string_view id, CodexTaskStatus status, std::string progress,
                                                const std::optional<std::string>& log_line, int64_t now_ms) {
  auto live = cancels_.find(id);
  if (live == cancels_.end()) return std::nullopt;
  CodexTask* t = find_mut(id);
  if (t == nullptr) return std::nullopt;
  t->status = status;
  t->progressText = std::move(progress);
  t->updatedAt = now_ms;
  CodexEvent ev{t->id, status, t->progressText, std::nullopt};
  if (log_line) {
    std::string cut = cut_log_line(*log_line);
    t->lastOutput = cut;
    if (t->logs.size() >= kCodexLogLines) t->logs.erase(t->logs.begin(), t->logs.end() - (kCodexLogLines - 1));
    t->logs.push_back(cut);
    ev.logLine = std::move(cut);
  }
  if (is_final_status(status)) cancels_.erase(live);  // closes the run's signal
  return ev;
}

std::variant<CancelOutcome, CodexError> CodexRegistry::cancel(std::string_view id, int64_t now_ms) {
  CodexTask* t = find_mut(id);
  if (t == nullptr) return CodexError{404, "Codex 任务不存在"};
  auto live = cancels_.find(id);
  if (live == cancels_.end()) return CodexError{409, "Codex 任务已结束"};
  CancelSender sender = std::move(live->second);
  cancels_.erase(live);
  t->status = CodexTaskStatus::cancelled;
  t->updatedAt = now_ms;
  t->progressText = "Codex 任务已取消";
  sender.fire();
  return CancelOutcome{*t, CodexEvent{t->id, CodexTaskStatus::cancelled, t->progressText, std::nullopt}};
}

}  // namespace kv::agents
