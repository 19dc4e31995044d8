// The glasses' messages of the agents: what they read ("codex.dispatch", "codex.cancel")
// and what they send ("codex.event", to every client, for each step of a Codex task).
#pragma once

#include <optional>
#include <string>

#include "server/messages.hpp"
#include "storage/codex_task.hpp"

namespace kv::agents {

// "source" accepts only "glasses_voice"; absent it stands for "desktop".
struct DispatchSource {
  CodexTaskSource value = CodexTaskSource::desktop;
};
struct CodexDispatchMsg {
  std::string prompt;
  std::optional<std::string> cwd;
  DispatchSource source;
};
struct CodexCancelMsg {
  std::string taskId;
};

struct CodexEvent {
  std::string taskId;
  CodexTaskStatus status = CodexTaskStatus::queued;
  std::optional<std::string> progressText;
  std::optional<std::string> logLine;
};

}  // namespace kv::agents

namespace kv::json {

template <>
struct RecordDef<kv::agents::CodexEvent> {
  using M = kv::agents::CodexEvent;
  static constexpr std::string_view type = "codex.event";
  static constexpr auto fields =
      std::make_tuple(required("taskId", &M::taskId), required("status", &M::status),
                      required("progressText", &M::progressText).omit_when_absent(),
                      required("logLine", &M::logLine).omit_when_absent());
};

}  // namespace kv::json
