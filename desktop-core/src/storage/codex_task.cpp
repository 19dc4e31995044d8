/*
 * Writes tasks and task events as JSON from field tables and tells which task statuses are final.
 * The tables of CodexTask and CodexEvent serve the codec macros, while an event message goes
 * through a private struct that repeats the event's members behind a constant type. A member added
 * to the event therefore also has to be added to that struct, to both tables and to the copying in
 * codex_event_message.
 */
#include "storage/codex_task.hpp"

namespace kv::agents {
namespace {

// The message form: a constant `type` ahead of the event's own members.
struct CodexEventMessage {
  // codex_event_message leaves this default untouched, so each message carries the same type.
  std::string type = "codex.event";
  std::string taskId;
  CodexTaskStatus status = CodexTaskStatus::queued;
  std::optional<std::string> progressText;
  std::optional<std::string> logLine;
};

}  // namespace
}  // namespace kv::agents

namespace kv::json {
using kv::agents::CodexEvent;
using kv::agents::CodexEventMessage;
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

template <>
struct RecordDef<CodexEvent> {
  static constexpr std::string_view name = "CodexEvent";
  static CodexEvent init() { return {}; }
  // The two optional texts are marked for omission when absent, unlike the task's progressText, so
  // an event that only changes the status carries just taskId and status.
  static constexpr auto fields = std::make_tuple(
      required("taskId", &CodexEvent::taskId), required("status", &CodexEvent::status),
      map_default("progressText", &CodexEvent::progressText).omit_when_absent(),
      map_default("logLine", &CodexEvent::logLine).omit_when_absent());
};

template <>
struct RecordDef<CodexEventMessage> {
  [[maybe_unused]] static constexpr std::string_view name = "CodexEventMessage";
  static CodexEventMessage init() { return {}; }
  static constexpr auto fields = std::make_tuple(
      required("type", &CodexEventMessage::type), required("taskId", &CodexEventMessage::taskId),
      required("status", &CodexEventMessage::status),
      map_default("progressText", &CodexEventMessage::progressText).omit_when_absent(),
      map_default("logLine", &CodexEventMessage::logLine).omit_when_absent());
};
}  // namespace kv::json

KV_JSON_DEFINE_CODEC(kv::agents::CodexTask)
KV_JSON_DEFINE_CODEC(kv::agents::CodexEvent)

namespace kv::agents {

std::string_view codex_task_status_name(CodexTaskStatus s) { return json::enum_name(s); }

// Statuses not named here count as still running or waiting, and so would a newly added one until
// it is listed.
bool is_final_status(CodexTaskStatus s) {
  return s == CodexTaskStatus::done || s == CodexTaskStatus::failed || s == CodexTaskStatus::cancelled;
}

void codex_task_json(json::Writer& w, const CodexTask& t) { json::write(w, t); }

std::string codex_task_json(const CodexTask& t) { return json::to_json(t); }

void codex_tasks_json(const std::vector<CodexTask>& tasks, std::string& out) {
  json::Writer w(out);
  json::write(w, tasks);
}

std::string codex_event_message(const CodexEvent& e) {
  CodexEventMessage m;
  m.taskId = e.taskId;
  m.status = e.status;
  m.progressText = e.progressText;
  m.logLine = e.logLine;
  std::string out;
  json::Writer w(out);
  // Calls write_record directly because the message struct has a field table but no codec defined
  // for it.
  json::write_record(w, m);
  return out;
}

}  // namespace kv::agents
