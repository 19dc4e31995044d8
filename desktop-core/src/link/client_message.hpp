// What a glasses client says over a WebSocket: one JSON object per text frame, tagged by
// "type" (or an array whose first value is the type and whose rest are the members in
// order). The sessions' own kinds are read here; every other kind is one that an area
// added to the table of client messages (server/client_messages.hpp), which reads its body
// with the area's record. Members are read strictly (exact names, integers without
// fraction or exponent, a listed member at most once); unlisted members are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.hpp"
#include "server/client_messages.hpp"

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
// The result of the slot's action goes to the invoking session's own queue.
struct DeckInvoke {
  std::string slotId;
};

using ClientMessage = std::variant<Hello, PairRequest, PairJoin, Ping, DeckInvoke, server::AreaMessage>;

// The dotted type name of the kind ("hello", "pair.request", …).
std::string_view client_message_type(const ClientMessage& m);

// Reads the text of one text frame, the areas' kinds with `kinds`. Repeated members are
// refused. Any failure (not JSON, no or an unknown type, a missing or ill-typed member)
// gives nullopt.
std::optional<ClientMessage> read_client_message(const server::ClientMessages& kinds, std::string_view text);

// Reads an already parsed value (the relay parses first; its repeated keys were folded).
std::optional<ClientMessage> read_client_message_value(const server::ClientMessages& kinds, const json::Value& value);

}  // namespace kv::link
