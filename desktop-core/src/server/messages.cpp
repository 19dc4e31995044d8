#include "server/messages.hpp"

namespace kv::json {

using namespace kv::server;

template <>
struct RecordDef<HelloAck> {
  static constexpr auto fields =
      std::make_tuple(required("ok", &HelloAck::ok), required("paired", &HelloAck::paired),
                      required("serverName", &HelloAck::serverName), required("revision", &HelloAck::revision));
};

template <>
struct RecordDef<PairCodeMsg> {
  static constexpr auto fields =
      std::make_tuple(required("code", &PairCodeMsg::code), required("expiresAt", &PairCodeMsg::expiresAt));
};

template <>
struct RecordDef<PairConfirmed> {
  static constexpr auto fields =
      std::make_tuple(required("pairId", &PairConfirmed::pairId), required("deviceToken", &PairConfirmed::deviceToken),
                      required("lanUrls", &PairConfirmed::lanUrls));
};

template <>
struct RecordDef<Pong> {
  static constexpr auto fields = std::make_tuple(required("ts", &Pong::ts), required("serverTs", &Pong::serverTs));
};

template <>
struct RecordDef<SnapshotMsg> {
  static constexpr auto fields = std::make_tuple(required("payload", &SnapshotMsg::payload));
};

template <>
struct RecordDef<Toast> {
  static constexpr auto fields = std::make_tuple(required("level", &Toast::level), required("text", &Toast::text),
                                                 required("durationMs", &Toast::durationMs).omit_when_absent());
};

template <>
struct RecordDef<DeckResult> {
  static constexpr auto fields =
      std::make_tuple(required("slotId", &DeckResult::slotId), required("ok", &DeckResult::ok),
                      required("message", &DeckResult::message),
                      required("activeApp", &DeckResult::activeApp).omit_when_absent());
};

template <>
struct RecordDef<CodexEvent> {
  static constexpr auto fields =
      std::make_tuple(required("taskId", &CodexEvent::taskId), required("status", &CodexEvent::status),
                      required("progressText", &CodexEvent::progressText).omit_when_absent(),
                      required("logLine", &CodexEvent::logLine).omit_when_absent());
};

template <>
struct RecordDef<SystemTick> {
  static constexpr auto fields = std::make_tuple(required("system", &SystemTick::system));
};

template <>
struct RecordDef<CustomData> {
  static constexpr auto fields =
      std::make_tuple(required("customId", &CustomData::customId), required("source", &CustomData::source),
                      required("data", &CustomData::data));
};

template <>
struct RecordDef<IconsApp> {
  static constexpr auto fields = std::make_tuple(required("payload", &IconsApp::payload));
};

template <>
struct VariantDef<ServerMessage> {
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 11> names{
      "hello.ack",  "pair.code",   "pair.confirmed", "pong",        "dock.snapshot", "dock.toast",
      "deck.result", "codex.event", "system.tick",    "custom.data", "icons.app"};
};

}  // namespace kv::json

namespace kv::server {

std::string_view server_message_type(const ServerMessage& m) { return json::variant_name(m); }

std::string write_server_message(const ServerMessage& m) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  json::write_tagged(w, m);
  return out;
}

std::string snapshot_message_json(const DockSnapshot& s) { return write_server_message(SnapshotMsg{&s}); }

MessagePtr make_out_message(const ServerMessage& m) {
  auto out = std::make_shared<OutMessage>();
  out->type = std::string(server_message_type(m));
  if (const auto* snap = std::get_if<SnapshotMsg>(&m); snap && snap->payload) out->revision = snap->payload->revision;
  out->text = write_server_message(m);
  return out;
}

}  // namespace kv::server
