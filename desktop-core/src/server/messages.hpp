// The server messages: one compact JSON object per text frame, "type" first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "server/broadcast.hpp"
#include "server/snapshot_record.hpp"
#include "storage/codex_task.hpp"
#include "storage/system_stats.hpp"

namespace kv::server {

enum class ToastLevel { info, ok, warn, error };

struct HelloAck {
  bool ok = false;
  bool paired = false;
  std::string serverName;
  uint64_t revision = 0;
};
struct PairCodeMsg {
  std::string code;
  int64_t expiresAt = 0;
};
struct PairConfirmed {
  std::string pairId;
  std::string deviceToken;
  std::vector<std::string> lanUrls;
};
struct Pong {
  int64_t ts = 0;
  int64_t serverTs = 0;
};
struct SnapshotMsg {
  const DockSnapshot* payload = nullptr;
};
struct Toast {
  ToastLevel level = ToastLevel::info;
  std::string text;
  std::optional<uint64_t> durationMs;
};
struct DeckResult {
  std::string slotId;
  bool ok = false;
  std::string message;
  std::optional<std::string> activeApp;
};
struct CodexEvent {
  std::string taskId;
  CodexTaskStatus status = CodexTaskStatus::queued;
  std::optional<std::string> progressText;
  std::optional<std::string> logLine;
};
struct SystemTick {
  SystemStats system;
};
struct CustomData {
  std::string customId;
  std::string source;
  json::Value data;
};
struct IconsApp {
  json::Value payload;
};

using ServerMessage = std::variant<HelloAck, PairCodeMsg, PairConfirmed, Pong, SnapshotMsg, Toast, DeckResult,
                                   CodexEvent, SystemTick, CustomData, IconsApp>;

std::string_view server_message_type(const ServerMessage& m);
// The message's JSON text.
std::string write_server_message(const ServerMessage& m);
// "dock.snapshot" with the snapshot as payload.
std::string snapshot_message_json(const DockSnapshot& s);

// Wraps a message for the broadcast channel (serialised once, shared by every receiver).
MessagePtr make_out_message(const ServerMessage& m);

}  // namespace kv::server

namespace kv::json {
template <>
struct EnumDef<kv::server::ToastLevel> {
  static constexpr std::array<std::string_view, 4> names{"info", "ok", "warn", "error"};
};
}  // namespace kv::json
