#include "storage/codex_task.hpp"

namespace kv::json {
using kv::agents::CodexTask;

template <>
struct RecordDef<CodexTask> {
  static constexpr std::string_view name = "CodexTask";
  static CodexTask init() { return {}; }
  static constexpr auto fields = std::make_tuple(
      required("id", &CodexTask::id), required("title", &CodexTask::title), required("prompt", &CodexTask::prompt),
      required("status", &CodexTask::status), required("cwd", &CodexTask::cwd),
      required("source", &CodexTask::source), required("progressText", &CodexTask::progressText),
      required("lastOutput", &CodexTask::lastOutput), required("logs", &CodexTask::logs),
      required("startedAt", &CodexTask::startedAt), required("updatedAt", &CodexTask::updatedAt));
};

}  // namespace kv::json

KV_JSON_DEFINE_CODEC(kv::agents::CodexTask)

namespace kv::agents {

std::string_view codex_task_status_name(CodexTaskStatus s) { return json::enum_name(s); }

bool is_final_status(CodexTaskStatus s) {
  return s == CodexTaskStatus::done || s == CodexTaskStatus::failed || s == CodexTaskStatus::cancelled;
}

void codex_task_json(json::Writer& w, const CodexTask& t) { json::write(w, t); }

std::string codex_task_json(const CodexTask& t) { return json::to_json(t); }

void codex_tasks_json(const std::vector<CodexTask>& tasks, std::string& out) {
  json::Writer w(out);
  json::write(w, tasks);
}

}  // namespace kv::agents
