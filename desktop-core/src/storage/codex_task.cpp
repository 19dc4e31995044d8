#include "storage/codex_task.hpp"

#include "json/write.hpp"

namespace kv {

std::string_view codex_task_status_name(CodexTaskStatus s) {
  switch (s) {
    case CodexTaskStatus::queued: return "queued";
    case CodexTaskStatus::running: return "running";
    case CodexTaskStatus::waiting_approval: return "waiting_approval";
    case CodexTaskStatus::done: return "done";
    case CodexTaskStatus::failed: return "failed";
    case CodexTaskStatus::cancelled: return "cancelled";
  }
  return "queued";
}

void codex_task_json(json::Writer& w, const CodexTask& t) {
  w.begin_object();
  w.key("id");
  w.string(t.id);
  w.key("title");
  w.string(t.title);
  w.key("prompt");
  w.string(t.prompt);
  w.key("status");
  w.string(codex_task_status_name(t.status));
  w.key("cwd");
  w.string(t.cwd);
  w.key("source");
  w.string(t.source == CodexTaskSource::desktop ? "desktop" : "glasses_voice");
  w.key("progressText");
  w.string(t.progressText);
  w.key("lastOutput");
  w.string(t.lastOutput);
  w.key("logs");
  w.begin_array();
  for (const auto& l : t.logs) w.string(l);
  w.end_array();
  w.key("startedAt");
  w.integer(t.startedAt);
  w.key("updatedAt");
  w.integer(t.updatedAt);
  w.end_object();
}

}  // namespace kv
