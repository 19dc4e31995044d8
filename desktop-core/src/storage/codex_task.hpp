// A Codex task as the snapshot and the task endpoints show it, and the "codex.event"
// message that announces each of its changes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace kv::agents {

enum class CodexTaskStatus { queued, running, waiting_approval, done, failed, cancelled };
enum class CodexTaskSource { desktop, glasses_voice };

std::string_view codex_task_status_name(CodexTaskStatus s);
// "done", "failed" and "cancelled": a task in one of them never changes again.
bool is_final_status(CodexTaskStatus s);

struct CodexTask {
  std::string id;
  std::string title;
  std::string prompt;
  CodexTaskStatus status = CodexTaskStatus::queued;
  std::string cwd;
  CodexTaskSource source = CodexTaskSource::desktop;
  std::string progressText;
  std::string lastOutput;
  std::vector<std::string> logs;
  int64_t startedAt = 0;
  int64_t updatedAt = 0;
  friend bool operator==(const CodexTask&, const CodexTask&) = default;
};

// The payload of one "codex.event" message.
struct CodexEvent {
  std::string taskId;
  CodexTaskStatus status = CodexTaskStatus::queued;
  std::optional<std::string> progressText;
  std::optional<std::string> logLine;
  friend bool operator==(const CodexEvent&, const CodexEvent&) = default;
};

// The task's JSON object, members in their fixed order.
void codex_task_json(json::Writer& w, const CodexTask& t);
std::string codex_task_json(const CodexTask& t);
// The tasks as one JSON array, in list order, appended to `out`.
void codex_tasks_json(const std::vector<CodexTask>& tasks, std::string& out);
// The whole "codex.event" message text: `type` first, then the payload's members.
std::string codex_event_message(const CodexEvent& e);

}  // namespace kv::agents

namespace kv::json {
template <>
struct EnumDef<kv::agents::CodexTaskStatus> {
  static constexpr std::array<std::string_view, 6> names{"queued", "running",   "waiting_approval",
                                                          "done",   "failed",    "cancelled"};
};
template <>
struct EnumDef<kv::agents::CodexTaskSource> {
  static constexpr std::array<std::string_view, 2> names{"desktop", "glasses_voice"};
};
}  // namespace kv::json
KV_JSON_DECLARE_CODEC(kv::agents::CodexTask);
KV_JSON_DECLARE_CODEC(kv::agents::CodexEvent);

// The rest of the server names these without the area's namespace.
namespace kv {
using agents::CodexTask;
using agents::CodexTaskSource;
using agents::CodexTaskStatus;
using agents::codex_task_json;
using agents::codex_task_status_name;
}  // namespace kv
