/*
 * Describes the JSON form of the two messages the glasses send to the agents and binds each to its
 * call on the Codex bridge. A message is decoded into its struct, the handler passes it to
 * dispatch_codex_task or cancel_codex_task, and client_outcome converts the result.
 */
#include "agents/messages.hpp"

#include <array>

#include "agents/area.hpp"
#include "agents/codex_bridge.hpp"
#include "server/client_messages.hpp"

namespace kv::json {

template <>
struct Codec<kv::agents::DispatchSource> {
  // The accepted list has one entry, so a match needs no look at the index. A message that spells
  // out "desktop" is refused, although that is the value an absent "source" stands for.
  static bool read(const Value& v, kv::agents::DispatchSource& out, ReadCtx& ctx) {
    static constexpr std::array<std::string_view, 1> accepted{"glasses_voice"};
    size_t index = 0;
    if (!read_enum_index(v, accepted, index, ctx)) return false;
    out.value = kv::agents::CodexTaskSource::glasses_voice;
    return true;
  }
  static void write(Writer& w, const kv::agents::DispatchSource& s) { w.string(enum_name(s.value)); }
};

template <>
struct RecordDef<kv::agents::CodexDispatchMsg> {
  using M = kv::agents::CodexDispatchMsg;
  static constexpr std::string_view name = "CodexDispatch";
  static M init() { return {}; }
  // There is no "model" field, so the request built in the handler below leaves its model unset.
  static constexpr auto fields = std::make_tuple(required("prompt", &M::prompt), map_default("cwd", &M::cwd),
                                                 defaulted("source", &M::source));
};

template <>
struct RecordDef<kv::agents::CodexCancelMsg> {
  using M = kv::agents::CodexCancelMsg;
  static constexpr std::string_view name = "CodexCancel";
  static M init() { return {}; }
  static constexpr auto fields = std::make_tuple(required("taskId", &M::taskId));
};

}  // namespace kv::json

namespace kv::agents {

using server::AppState;

void register_client_messages(server::ClientMessages& messages) {
  messages.add<CodexDispatchMsg>("codex.dispatch", [](const std::shared_ptr<AppState>& state, CodexDispatchMsg m) {
    // The task is recorded as coming from the glasses' voice, whatever `source` said.
    CodexDispatch request;
    request.prompt = std::move(m.prompt);
    request.cwd = std::move(m.cwd);
    request.source = CodexTaskSource::glasses_voice;
    return server::client_outcome(dispatch_codex_task(state, request));
  });
  messages.add<CodexCancelMsg>("codex.cancel", [](const std::shared_ptr<AppState>& state, CodexCancelMsg m) {
    // The same call as the HTTP cancel route makes, so an unknown task and a finished one are told
    // apart in the same way, by 404 and 409.
    return server::client_outcome(cancel_codex_task(*state, m.taskId));
  });
}

}  // namespace kv::agents
