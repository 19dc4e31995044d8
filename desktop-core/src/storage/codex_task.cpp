#include "storage/codex_task.hpp"

namespace kv {

std::string_view codex_task_status_name(CodexTaskStatus s) { return json::enum_name(s); }

}  // namespace kv

namespace kv::json {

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

KV_JSON_DEFINE_CODEC(kv::CodexTask)
