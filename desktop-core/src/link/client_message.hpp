// What a glasses client says over a WebSocket: one JSON object per text frame, tagged by
// "type", read into one of fifteen kinds. Members are read strictly (exact names, integers
// without fraction or exponent, a listed member at most once); unlisted members are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "storage/codex_task.hpp"
#include "json/value.hpp"
#include "layout/layout.hpp"
#include "storage/records.hpp"

namespace kv::link {

enum class ClientKind : uint8_t { GlassesAiui, DesktopSim };

struct Hello {
  ClientKind client = ClientKind::GlassesAiui;
  std::string version;
  std::optional<std::string> deviceToken;
};
struct PairRequest {
  std::string deviceName;
};
struct PairJoin {
  std::string code;
  std::string deviceName;
};
struct Ping {
  int64_t ts = 0;
};
struct TodoToggle {
  std::string id;
  std::optional<bool> done;
};
struct TodoCreateMsg {
  std::string title;
  std::optional<TodoPriority> priority;
};
struct DeckInvoke {
  std::string slotId;
};
struct DeckPageMsg {
  uint64_t pageIndex = 0;
};
// "source" accepts only "glasses_voice"; absent it stands for "desktop".
struct DispatchSource {
  CodexTaskSource value = CodexTaskSource::desktop;
};
struct CodexDispatch {
  std::string prompt;
  std::optional<std::string> cwd;
  DispatchSource source;
};
struct CodexCancel {
  std::string taskId;
};
// Each member optional; an absent or null member keeps the current layout value.
using LayoutPatch = layout::LayoutPatch;
struct LayoutUpdate {
  LayoutPatch patch;
};
struct IconsRequest {
  std::optional<std::string> version;
};
struct PomodoroActionMsg {
  std::string action;
};
struct CountdownActionMsg {
  std::string action;
  std::optional<std::string> id;
};
// The complete sky settings; an absent member takes the default value, null is refused.
struct OverheadUpdate {
  OverheadConfig overhead;
};

using ClientMessage = std::variant<Hello, PairRequest, PairJoin, Ping, TodoToggle, TodoCreateMsg, DeckInvoke,
                                   DeckPageMsg, CodexDispatch, CodexCancel, LayoutUpdate, IconsRequest,
                                   PomodoroActionMsg, CountdownActionMsg, OverheadUpdate>;

// The dotted type name of the kind ("hello", "pair.request", …).
std::string_view client_message_type(const ClientMessage& m);

// Reads the text of one text frame. Repeated members are refused. Any failure (not JSON,
// no or an unknown type, a missing or ill-typed member) gives nullopt.
std::optional<ClientMessage> read_client_message(std::string_view text);

// Reads an already parsed value (the relay parses first; its repeated keys were folded).
std::optional<ClientMessage> read_client_message_value(const json::Value& value);

}  // namespace kv::link
