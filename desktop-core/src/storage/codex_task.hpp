// A Codex task as the snapshot and the task endpoints show it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace kv {

enum class CodexTaskStatus { queued, running, waiting_approval, done, failed, cancelled };
enum class CodexTaskSource { desktop, glasses_voice };

std::string_view codex_task_status_name(CodexTaskStatus s);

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

}  // namespace kv

namespace kv::json {
template <>
struct EnumDef<CodexTaskStatus> {
  static constexpr std::array<std::string_view, 6> names{"queued", "running", "waiting_approval",
                                                         "done",   "failed",  "cancelled"};
};
template <>
struct EnumDef<CodexTaskSource> {
  static constexpr std::array<std::string_view, 2> names{"desktop", "glasses_voice"};
};
}  // namespace kv::json

// The task's JSON object, members in their fixed order.
KV_JSON_DECLARE_CODEC(kv::CodexTask);
